// The agents and projects continuity exports over 1,000 rows each, the first
// run (1,000 signed, sealed, chained events in one immediate transaction) and
// an unchanged rerun (every row read and compared, nothing appended), each
// beside the least work the first run needs in the same database in the same
// run: inserting the very ledger rows it wrote, sealed bytes included, in one
// immediate transaction.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "core/database.h"
#include "core/time.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/bridges/projects_continuity_bridge.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"

namespace {

using namespace orvel;

// Seeding, the checks on the exporters' counts and the item rates all share this number. The
// seeded times take i / 60 % 60 as the minute, so they stay distinct up to 3,600 rows; beyond that
// they repeat.
constexpr int kRows = 1000;

// One signed-in workspace with its keys and seeded rows. A benchmark function builds its own and
// destroys it on return, so no two of them in this process hold the folder at once.
struct Workspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
    std::unique_ptr<InstallationSigningKeyStore> signing_keys;
    // The clock stands still at midnight on 1 March 2026, later than any seeded row's time, so
    // every export in a run is handed the same time.
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
    std::string device_id;

    Workspace() {
        // The process id keeps two runs of the program out of each other's folder. Within one
        // process the path repeats, which works because the destructor removes the folder before
        // the next Workspace is made.
        root = std::filesystem::temp_directory_path() / ("orvel-agents-projects-bench-" + std::to_string(::getpid()));
        db = bench::open_signed_in_workspace(root, credentials);
        data_keys = std::make_unique<ContinuityDataKeyStore>(credentials, true);
        signing_keys = std::make_unique<InstallationSigningKeyStore>(*credentials);
        // This has to come before the seeding, because every project row carries the device id as
        // its source_device_id.
        device_id = ensure_installation_identity(db, true, *signing_keys).value().device_id;
        // One transaction holds all 2,000 inserts, so the seeding commits once instead of once per
        // row.
        auto transaction = db::Transaction::immediate(db).value();
        for (int i = 0; i < kRows; ++i) {
            // One second per row: row 0 gets 00:00:00, row 61 gets 00:01:01 and row 999 gets
            // 00:16:39.
            const auto time = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60);
            (void)db.run("INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) VALUES (?1, ?2, "
                         "'Claude Code', 'assistant', 'low', 'active', ?3)",
                         fmt::format("agent-{:04}", i), fmt::format("Agent number {}", i), time);
            (void)db.run("INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, "
                         "source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'local', ?3, 'active', "
                         "'account.42', 1, ?4, 0, ?5)",
                         fmt::format("project-{:04}", i), fmt::format("Project number {}", i),
                         "A goal of an ordinary length for a project.", device_id, time);
        }
        (void)transaction.commit();
    }
    // Members are destroyed only after this body has run, so the database is replaced by an empty
    // one first; otherwise the folder would be deleted with the database still held.
    ~Workspace() {
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }

    // Captured afresh by each export call, so its cost is part of the timed work.
    CapturedAccountAuthority authority() { return capture_account_authority(db).value(); }
    // Clears what an export recorded and leaves the agents and projects rows alone, so the next
    // export has all 1,000 to append again. The same statement serves both kinds of export.
    void forget_published() {
        (void)db.execute(
            "DELETE FROM ombrel_continuity_ledger; DELETE FROM ombrel_continuity_entities; DELETE FROM "
            "ombrel_continuity_contacts_agents; DELETE FROM ombrel_continuity_conflicts;");
    }
    // The result is the number of events appended, which the callers compare with kRows after a
    // first run and with 0 after a rerun.
    Result<std::int64_t> export_agents() {
        return sync_agent_continuity(db, *data_keys, *signing_keys, authority(), std::nullopt, clock);
    }
    Result<std::int64_t> export_projects() {
        return materialize_project_continuity_events(db, *data_keys, *signing_keys, authority(), clock);
    }
};

// Each iteration must look like a first run, so the records of the previous one are deleted with
// the timer paused. The first pass has no earlier export to forget.
template <class Export>
void first_run(benchmark::State& state, Export export_rows) {
    Workspace workspace;
    for (auto _ : state) {
        state.PauseTiming();
        workspace.forget_published();
        state.ResumeTiming();
        const auto appended = export_rows(workspace);
        // A run that appends fewer than 1,000 events did less work than the benchmark claims, so
        // it is reported as an error and not as a fast time.
        if (!appended || *appended != kRows) state.SkipWithError(appended ? "short export" : appended.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The export that fills the ledger runs before the loop and is not timed. Nothing is cleared
// between iterations, so each one meets the same already exported rows.
template <class Export>
void unchanged_rerun(benchmark::State& state, Export export_rows) {
    Workspace workspace;
    if (const auto first = export_rows(workspace); !first || *first != kRows) {
        state.SkipWithError(first ? "short export" : first.error().c_str());
        return;
    }
    for (auto _ : state) {
        const auto appended = export_rows(workspace);
        // Here success means exactly 0 appended; any other count shows that the rows were not
        // taken as unchanged.
        if (!appended || *appended != 0) state.SkipWithError(appended ? "rerun appended" : appended.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The rows one first run wrote, inserted again under new ids on another stream.
template <class Export>
void plain_inserts(benchmark::State& state, Export export_rows) {
    Workspace workspace;
    if (const auto first = export_rows(workspace); !first || *first != kRows) {
        state.SkipWithError(first ? "short export" : first.error().c_str());
        return;
    }
    (void)workspace.db.execute(
        "CREATE TEMP TABLE template AS SELECT * FROM ombrel_continuity_ledger ORDER BY stream_sequence");
    // The round number goes into both the event id and the stream name, so the copied
    // stream_sequence values start over in a stream of their own. An event id E becomes E.1 in the
    // first round and E.2 in the second.
    std::int64_t round = 0;
    for (auto _ : state) {
        ++round;
        auto transaction = db::Transaction::immediate(workspace.db).value();
        // No target columns are named, so the values are matched by position. A column added to or
        // moved in the ledger needs the same change in this list.
        auto inserted = workspace.db.run(
            "INSERT INTO ombrel_continuity_ledger SELECT owner_account_ref, event_id || '.' || ?1, source_device_id, "
            "source_runtime_id, origin_product, 'stream.baseline.' || ?1, stream_sequence, hlc_wall_time, "
            "hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, "
            "correlation_id, causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, "
            "signature_key_id, signature_value, envelope_json, received_at FROM temp.template",
            round);
        if (!inserted) state.SkipWithError(inserted.error().c_str());
        // The commit sits inside the timed part, so the baseline pays for making its rows durable
        // too.
        if (auto committed = transaction.commit(); !committed) state.SkipWithError(committed.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// These adapters let the three templates run either export without knowing which one they measure.
const auto agents = [](Workspace& w) { return w.export_agents(); };
const auto projects = [](Workspace& w) { return w.export_projects(); };

void BM_AgentsExportFirstRun(benchmark::State& state) { first_run(state, agents); }
void BM_AgentsExportUnchangedRerun(benchmark::State& state) { unchanged_rerun(state, agents); }
void BM_AgentsPlainLedgerInserts(benchmark::State& state) { plain_inserts(state, agents); }
void BM_ProjectsExportFirstRun(benchmark::State& state) { first_run(state, projects); }
void BM_ProjectsExportUnchangedRerun(benchmark::State& state) { unchanged_rerun(state, projects); }
void BM_ProjectsPlainLedgerInserts(benchmark::State& state) { plain_inserts(state, projects); }

// Three iterations in each of five repetitions, with only the aggregates printed. Each repetition
// calls the function again and so seeds a new workspace. Real time is used so that waiting on the
// disk counts.
#define ORVEL_EXPORT_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)
ORVEL_EXPORT_BENCH(BM_AgentsExportFirstRun);
ORVEL_EXPORT_BENCH(BM_AgentsExportUnchangedRerun);
ORVEL_EXPORT_BENCH(BM_AgentsPlainLedgerInserts);
ORVEL_EXPORT_BENCH(BM_ProjectsExportFirstRun);
ORVEL_EXPORT_BENCH(BM_ProjectsExportUnchangedRerun);
ORVEL_EXPORT_BENCH(BM_ProjectsPlainLedgerInserts);

}  // namespace
