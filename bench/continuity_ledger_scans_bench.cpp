// Two reads that every user meets and that must not grow with the ledger: the
// desktop companion's status (the account's newest event among its counts) and
// a start's Pellion catch-up for a trusted phone session that brought no
// Pellion event. Each over a ledger of 25,000 events of other domains beside an
// empty ledger, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "account/account_authority.h"
#include "background/storage/background_companion_settings.h"
#include "core/continuity_envelope.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/pellion/pellion_materialization.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"

namespace {

using namespace orvel;

// Stops the whole program when a setup step fails. The Ledger constructor has no benchmark state
// to report to, and times taken over a half-filled ledger would mean nothing.
void abort_on(const Status& status, const char* what) {
    if (status) return;
    std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
    std::abort();
}

// The phone's memory event `n` on its own stream, linked to the one before it.
ContinuityEventEnvelope memory_event(int n, const std::optional<std::string>& previous) {
    ContinuityEventEnvelope event;
    event.event_id = fmt::format("event.phone.memory.{}", n);
    event.stream_id = "stream.continuity.memory.device.phone.bench";
    // Sequences start at 1 while n starts at 0, so event 0 is the first of its stream and is given
    // no previous hash.
    event.stream_sequence = n + 1;
    // Turns n into seconds from the start of 1 March, so later events carry later times: n = 24999
    // gives 2026-03-01T06:56:39Z. The day wraps after 28, far beyond the sizes used here.
    const auto at = fmt::format("2026-03-{:02}T{:02}:{:02}:{:02}Z", 1 + n / 86400 % 28, n / 3600 % 24, n / 60 % 60,
                                n % 60);
    event.hlc = ContinuityHlc{at, 0, "device.phone.bench"};
    event.occurred_at = at;
    event.entity_id = fmt::format("memory.bench.{}", n);
    event.revision = 1;
    event.origin = ContinuityOrigin{"account.42", "ombrel", "device.phone.bench", "runtime.phone.bench"};
    event.correlation_id = "correlation.bench";
    event.causation_id = "causation.bench";
    event.payload = ContinuityDomainEvent{"memory", "memory.record.upserted", event.entity_id,
                                          nlohmann::json{{"text", fmt::format("A fact kept on the phone, {}", n)}}};
    event.integrity = ContinuityIntegrity{"sha256", "", previous};
    // Computed once the fields above are filled in, the link to the previous event among them. The
    // caller passes this hash on to the next event.
    event.integrity.content_hash = compute_continuity_event_content_hash(event).value();
    // The signature value is a fixed string; nothing is signed while the ledger is filled.
    event.signature = ContinuitySignatureMetadata{"Ed25519", "key.phone.bench", "c2ln"};
    return event;
}

// A signed-in workspace holding a chosen number of phone memory events, plus the authority and
// peer session the reads need. The declaration order matters: root and credentials must come
// before db, whose initializer uses both.
struct Ledger {
    std::filesystem::path root;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    WorkspaceDatabase db;
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
    AccountAuthority authority;
    VerifiedPeerSession verified{"device.phone.bench", "session.phone.bench", "key.phone.bench", "bench"};

    // The event count is part of the path because ledgers of different sizes are alive at the same
    // time in one process.
    explicit Ledger(int events)
        : root(std::filesystem::temp_directory_path() /
               fmt::format("orvel-ledger-scans-bench-{}-{}", ::getpid(), events)),
          db(bench::open_signed_in_workspace(root, credentials)) {
        data_keys = std::make_unique<ContinuityDataKeyStore>(credentials, true);
        authority = require_account_authority(db).value();
        // This row and the session row below name the same device, key and session as `verified`,
        // and trust.bench ties the two together. Change an id in one place and it must change in
        // all.
        abort_on(db.run("INSERT INTO ombrel_trusted_devices VALUES ('account.42', 'trust.bench', 'device.phone.bench', "
                        "'Phone', 'ombrel', 'phone', 'android', 'Ed25519', 'key.phone.bench', 'v', 't', "
                        "'runtime.phone.bench', 'ombrel-android', '1.0.0', '[\"ombrel\"]', '[]', 'trusted', 1, "
                        "'2026-01-01T00:00:00Z', 'device.desk', NULL, NULL, '{}')"),
                 "trusted device");
        abort_on(db.run("INSERT INTO ombrel_device_sessions VALUES ('account.42', 'session.phone.bench', 'trust.bench', "
                        "'key.phone.bench', '[]', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', NULL, NULL)"),
                 "device session");
        // One transaction holds all the inserts; a commit for each of 25,000 events would make the
        // setup far slower.
        abort_on(db.execute("BEGIN IMMEDIATE"), "begin");
        std::optional<std::string> previous;
        for (int n = 0; n < events; ++n) {
            const auto event = memory_event(n, previous);
            abort_on(insert_continuity_ledger_event(db, *data_keys, event, event.occurred_at), "ledger");
            previous = event.integrity.content_hash;
        }
        abort_on(db.execute("COMMIT"), "commit");
        // Run after the rows are in, so that SQLite's query planner has statistics on the filled
        // tables.
        abort_on(db.execute("ANALYZE"), "analyze");
    }
    ~Ledger() {
        db = WorkspaceDatabase();
        std::error_code ignored;
        // The error code overload keeps a failed cleanup from throwing out of the destructor.
        std::filesystem::remove_all(root, ignored);
    }

    // Runs one catch-up for the phone's session and gives the number it queued. The ledger holds
    // memory events alone, so the expected answer is 0 at either size.
    Result<int> catch_up() {
        const PellionMaterialization context{*data_keys, system_clock(), std::nullopt};
        return materialize_pending_pellion_ledger_events(db, context, authority, verified);
    }
};

// Builds a ledger on first request and keeps it until the program ends. The library may call a
// benchmark function several times while it settles the number of iterations, and both benchmarks
// ask for the same sizes, so the slow fill happens once per size. A benchmark that writes to this
// shared ledger would change what later ones measure.
Ledger& ledger(int events) {
    static std::map<int, std::unique_ptr<Ledger>> made;
    auto& slot = made[events];
    if (!slot) slot = std::make_unique<Ledger>(events);
    return *slot;
}

void BM_CompanionStatusCounts(benchmark::State& state) {
    auto& bench = ledger(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto counts = read_continuity_activity_counts(bench.db, bench.authority.active_account_ref);
        // A filled ledger must yield a newest event, or the timing is of a read that found
        // nothing. The empty one has none to give, so it is exempt.
        if (state.range(0) > 0 && !counts.last_continuity_event_at) state.SkipWithError("no newest event");
        benchmark::DoNotOptimize(counts);
    }
}
// The argument is the number of events; the read holds its promise when the times for 0 and 25000
// stay close.
BENCHMARK(BM_CompanionStatusCounts)->Arg(0)->Arg(25000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartPellionCatchUp(benchmark::State& state) {
    auto& bench = ledger(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto queued = bench.catch_up();
        // A queued turn counts as a failure too: it would mean work was done and the shared
        // ledger's workspace no longer stands as it was built.
        if (!queued || *queued != 0) state.SkipWithError(queued ? "the catch-up queued a turn" : queued.error().c_str());
        benchmark::DoNotOptimize(queued);
    }
}
BENCHMARK(BM_StartPellionCatchUp)->Arg(0)->Arg(25000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
