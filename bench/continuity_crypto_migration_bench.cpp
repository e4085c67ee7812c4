// The continuity crypto migrations and the start-up gate over a store of 10,000
// ledger events, each with its entity and message projection. Each is beside the
// least work its job needs on the same rows: for the gate, reading every sealed
// value and opening it with bare AES-256-GCM under a key already in memory; for
// the migrations, reading every value, sealing it with bare AES-256-GCM and
// writing it back in one durable transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "core/crypto.h"
#include "core/database.h"
#include "core/random.h"
#include "ombrel/crypto/continuity_crypto_migrations.h"
#include "ombrel/schema/companion_store_tables.h"
#include "platform/credential_store.h"
#include "workspace/workspace_db.h"

namespace {

using namespace orvel;

constexpr int kEvents = 10000;

struct Store {
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();

    Store() {
        root = std::filesystem::temp_directory_path() /
               ("orvel-continuity-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random_array<4>()[0]));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "system");
        db = open_workspace_db(root).value();
        (void)ensure_companion_store_tables(db);
        (void)db.execute("BEGIN");
        for (int i = 0; i < kEvents; ++i) {
            const std::string n = std::to_string(i);
            (void)db.run(
                "INSERT INTO ombrel_continuity_ledger VALUES ('account.42', ?1, 'device.phone', 'rt', 'ombrel', "
                "'stream.a', ?2, 't', 0, 'device.phone', '2026-03-01T08:15:30Z', ?3, 'conversations.messages', "
                "'message.created', 1, 0, 'c', 'c', ?4, 'h', NULL, 'Ed25519', 'k', 'v', ?5, 't')",
                "evt." + n, i + 1, "message." + n,
                R"({"domain":"conversations.messages","data":{"messageId":"message.)" + n +
                    R"(","text":"a message of ordinary length, about as long as a chat line"}})",
                R"({"eventId":"evt.)" + n + R"(","payload":{"text":"a message of ordinary length"}})");
            (void)db.run("INSERT INTO ombrel_continuity_entities VALUES ('account.42', ?1, 'conversations.messages', "
                         "?2, 1, 0, 't', 0, 'device.phone', '{\"text\":\"entity\"}', 't')",
                         "message." + n, "evt." + n);
            (void)db.run("INSERT INTO ombrel_continuity_messages (owner_account_ref, message_id, conversation_id, role, "
                         "text, attachment_ids_json, stream_sequence, occurred_at, metadata_json, revision, updated_at) "
                         "VALUES ('account.42', ?1, 'conversation.1', 'user', 'a message of ordinary length', '[]', "
                         "?2, '2026-03-01T08:15:30Z', '{}', 1, '2026-03-01T08:15:30Z')",
                         "message." + n, i + 1);
        }
        (void)db.execute("COMMIT");
    }
    ~Store() {
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }
    Status migrate() {
        ContinuityDataKeyStore keys(credentials, true);
        return run_continuity_crypto_migrations(db, keys);
    }
};

void BM_ContinuityCryptoMigrations10kEvents(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        state.ResumeTiming();
        if (auto done = store->migrate(); !done) state.SkipWithError(done.error().c_str());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ContinuityCryptoMigrations10kEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

// Four values per event: ledger payload and envelope, entity payload, message projection.
void BM_BareSealAndWrite10kEvents(benchmark::State& state) {
    const aes256gcm::Key key = random_array<32>();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        state.ResumeTiming();
        (void)store->db.execute("BEGIN IMMEDIATE");
        auto rows = store->db.query_all("SELECT rowid, payload_json, envelope_json FROM ombrel_continuity_ledger",
                                        [](const db::Statement& r) {
                                            return std::tuple{r.column_int64(0), r.column_text(1), r.column_text(2)};
                                        });
        for (const auto& [rowid, payload, envelope] : *rows) {
            auto p = aes256gcm::seal_with_random_nonce(key, as_bytes_view(payload)).value();
            auto e = aes256gcm::seal_with_random_nonce(key, as_bytes_view(envelope)).value();
            (void)store->db.run("UPDATE ombrel_continuity_ledger SET payload_json = ?1, envelope_json = ?2 WHERE rowid = ?3",
                                std::string(p.ciphertext_and_tag.begin(), p.ciphertext_and_tag.end()),
                                std::string(e.ciphertext_and_tag.begin(), e.ciphertext_and_tag.end()), rowid);
        }
        for (const char* table : {"ombrel_continuity_entities", "ombrel_continuity_messages"}) {
            const std::string column = std::string(table) == "ombrel_continuity_entities" ? "payload_json" : "text";
            auto values = store->db.query_all("SELECT rowid, " + column + " FROM " + table, [](const db::Statement& r) {
                return std::pair{r.column_int64(0), r.column_text(1)};
            });
            for (const auto& [rowid, value] : *values) {
                auto sealed = aes256gcm::seal_with_random_nonce(key, as_bytes_view(value)).value();
                (void)store->db.run("UPDATE " + std::string(table) + " SET " + column + " = ?1 WHERE rowid = ?2",
                                    std::string(sealed.ciphertext_and_tag.begin(), sealed.ciphertext_and_tag.end()),
                                    rowid);
            }
        }
        (void)store->db.execute("COMMIT");
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareSealAndWrite10kEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

struct MigratedStore : Store {
    MigratedStore() { (void)migrate(); }
};

void BM_StartupGate10kEvents(benchmark::State& state) {
    MigratedStore store;
    for (auto _ : state)
        if (auto passed = store.migrate(); !passed) state.SkipWithError(passed.error().c_str());
}
BENCHMARK(BM_StartupGate10kEvents)->Unit(benchmark::kMillisecond);

void BM_BareOpenOfEverySealedValue10kEvents(benchmark::State& state) {
    MigratedStore store;
    const aes256gcm::Key key = random_array<32>();
    // The same number of values and bytes, sealed once with a key in memory.
    std::vector<aes256gcm::SealedBox> boxes;
    auto values = store.db.query_all(
        "SELECT payload_json FROM ombrel_continuity_ledger UNION ALL SELECT envelope_json FROM "
        "ombrel_continuity_ledger UNION ALL SELECT payload_json FROM ombrel_continuity_entities UNION ALL "
        "SELECT protected_json FROM ombrel_continuity_messages",
        [](const db::Statement& r) { return r.column_text(0); });
    for (const auto& value : *values) boxes.push_back(aes256gcm::seal_with_random_nonce(key, as_bytes_view(value)).value());
    for (auto _ : state) {
        auto read = store.db.query_all(
            "SELECT payload_json FROM ombrel_continuity_ledger UNION ALL SELECT envelope_json FROM "
            "ombrel_continuity_ledger UNION ALL SELECT payload_json FROM ombrel_continuity_entities UNION ALL "
            "SELECT protected_json FROM ombrel_continuity_messages",
            [](const db::Statement& r) { return r.column_text(0); });
        benchmark::DoNotOptimize(read);
        for (const auto& box : boxes) benchmark::DoNotOptimize(aes256gcm::open(key, box.nonce, box.ciphertext_and_tag));
    }
}
BENCHMARK(BM_BareOpenOfEverySealedValue10kEvents)->Unit(benchmark::kMillisecond);

}  // namespace
