// The companion-store runner on an up-to-date store: every open re-checks the 19
// checksums, opens every sealed value for the version 7 and 9 gates and counts
// the 20 pre-scoping copies. Measured on a store holding 10,000 protected fields
// (2,500 ledger events with payload and envelope, their entities and messages,
// claimed by the account) beside the same runner on an empty up-to-date store.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "account/account_authority.h"
#include "core/random.h"
#include "ombrel/schema/companion_legacy_claim.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "platform/credential_store.h"
#include "workspace/main_schema.h"
#include "workspace/workspace_db.h"

namespace {

using namespace orvel;

constexpr int kEvents = 2500;  // four protected fields each

// A temporary workspace brought fully up to date by its constructor, so a later migrate() has no
// version left to apply. The credential store lives as long as the database and is passed to every
// run, because values sealed in one run must be opened with the same keys in the next.
struct Store {
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();

    explicit Store(bool with_rows) {
        // Process id and random bytes keep stores apart, both between processes and between
        // repetitions in one process.
        root = std::filesystem::temp_directory_path() /
               ("orvel-companion-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random_array<4>()[0]));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "system");
        db = open_workspace_db(root).value();
        (void)db.execute(main_schema_batch());
        (void)db.execute("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at) "
                         "VALUES ('default', 'signed_in', 42, '', 1, '2026-03-01T08:15:30Z')");
        // The order matters: migrate to version 6, insert plain rows in that version's table
        // layout, then run the remaining versions, which seal them. The inserts below do not fit
        // the layout after account scoping.
        if (with_rows) {
            // Rows written before account scoping, sealed by version 7 and claimed afterwards.
            (void)run_ombrel_schema_migrations(db, {.credentials = credentials, .through_version = 6});
            (void)db.execute("BEGIN");
            // Event 0 becomes "evt.0" with sequence 1 and points to "message.0", the id its entity
            // and message rows share. One transaction around the loop avoids a commit for each
            // insert.
            for (int i = 0; i < kEvents; ++i) {
                const std::string n = std::to_string(i);
                (void)db.run(
                    "INSERT INTO ombrel_continuity_ledger VALUES (?1, 'device.phone', 'rt', 'ombrel', 'stream.a', ?2, "
                    "'t', 0, 'device.phone', '2026-03-01T08:15:30Z', ?3, 'conversations.messages', 'message.created', "
                    "1, 0, 'c', 'c', ?4, 'h', NULL, 'Ed25519', 'k', 'v', ?5, 't')",
                    "evt." + n, i + 1, "message." + n,
                    R"({"domain":"conversations.messages","data":{"messageId":"message.)" + n +
                        R"(","text":"a message of ordinary length, about as long as a chat line"}})",
                    R"({"eventId":"evt.)" + n + R"(","payload":{"text":"a message of ordinary length"}})");
                (void)db.run("INSERT INTO ombrel_continuity_entities VALUES (?1, 'conversations.messages', ?2, 1, 0, "
                             "'t', 0, 'device.phone', '{\"text\":\"entity\"}', 't')",
                             "message." + n, "evt." + n);
                (void)db.run("INSERT INTO ombrel_continuity_messages (message_id, conversation_id, role, text, "
                             "attachment_ids_json, stream_sequence, occurred_at, metadata_json, revision, updated_at) "
                             "VALUES (?1, 'conversation.1', 'user', 'a message of ordinary length', '[]', ?2, "
                             "'2026-03-01T08:15:30Z', '{}', 1, '2026-03-01T08:15:30Z')",
                             "message." + n, i + 1);
            }
            (void)db.execute("COMMIT");
        }
        // Brings both kinds of store to the latest version; a failure throws, so no half-built
        // store is measured.
        if (auto done = migrate(); !done) throw std::runtime_error(done.error());
        if (with_rows) {
            ContinuityDataKeyStore keys(credentials, true);
            // Relies on the signed-in account row inserted above; the claim then assigns the rows
            // to that account.
            auto authority = read_current_account_authority(db).value().value();
            if (auto claimed = claim_ombrel_legacy_companion_data(db, authority, keys); !claimed)
                throw std::runtime_error(claimed.error());
        }
    }
    // The connection is replaced by an empty one first, so the database is closed before its
    // directory is deleted.
    ~Store() {
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }
    // Sets no through_version, unlike the constructor's first run. The constructor uses it to
    // catch up, and the benchmarks time it as the repeated open.
    Status migrate() { return run_ombrel_schema_migrations(db, {.credentials = credentials}); }
};

// Building, sealing and claiming happen in the Store constructor, outside the loop; only the
// repeated runner call is timed.
void run_up_to_date(benchmark::State& state, bool with_rows) {
    Store store(with_rows);
    for (auto _ : state)
        if (auto done = store.migrate(); !done) state.SkipWithError(done.error().c_str());
}

void BM_CompanionRunnerUpToDate10kProtectedFields(benchmark::State& state) { run_up_to_date(state, true); }
// Five repetitions, each with a newly built store, reported only as aggregates such as mean and
// deviation.
BENCHMARK(BM_CompanionRunnerUpToDate10kProtectedFields)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Empty means no ledger, entity or message rows; the account row is still there. The difference
// from the benchmark above is what the stored rows add to an open.
void BM_CompanionRunnerUpToDateEmptyStore(benchmark::State& state) { run_up_to_date(state, false); }
BENCHMARK(BM_CompanionRunnerUpToDateEmptyStore)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
