/*
 * Measures building the scheduler snapshot and its JSON over 200 stored schedules, beside a single
 * query for the same rows. Both benchmarks share one temporary workspace, created on first use and
 * removed when the process exits normally. Its constructor saves the schedules through the store's
 * own functions and leaves one run marked as running. The snapshot side then reads that workspace
 * through a worker state holding the same credential store.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "platform/credential_store.h"
#include "scheduler/schedule_runs.h"
#include "scheduler/schedule_store.h"
#include "scheduler/scheduler_schema.h"
#include "scheduler/scheduler_snapshot.h"
#include "scheduler/scheduler_worker_state.h"
#include "signed_in_workspace.h"

namespace {

constexpr int kSchedules = 200;

// What the Automations page reads each second while a run is in flight: 200
// sealed schedules of account 42, one of them with a run running.
struct Workspace {
    // The process id in the name keeps two benchmark processes from sharing a directory.
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("orvel-scheduler-snapshot-bench-" + std::to_string(::getpid()));
    std::shared_ptr<orvel::platform::MemoryCredentialStore> credentials =
        std::make_shared<orvel::platform::MemoryCredentialStore>();
    // Declared after root and credentials because members are initialised in declaration order and
    // this initialiser reads both.
    orvel::WorkspaceDatabase db = orvel::bench::open_signed_in_workspace(root, credentials);

    Workspace() {
        if (auto ready = orvel::init_scheduler_schema(db); !ready) fail(ready.error());
        orvel::ContinuityDataKeyStore keys(credentials, true);
        const auto& clock = orvel::system_clock();
        // Keeps the id of the first saved schedule, the one that gets the run in flight.
        std::string first;
        for (int i = 0; i < kSchedules; ++i) {
            const orvel::DesktopScheduleInput input{42, "device.desk", "Digest " + std::to_string(i), "quarn.prompt",
                                                    "conversation.a", "Summarise what changed since " + std::to_string(i),
                                                    "FREQ=DAILY;BYHOUR=9", "Etc/UTC", true};
            auto saved = orvel::save_desktop_schedule(db, keys, clock, std::nullopt, input);
            if (!saved) fail(saved.error());
            if (first.empty()) first = saved->schedule_id;
        }
        // The run is queued by the store's function and then set to running by a direct update,
        // because no worker is started here to take it up.
        auto run = orvel::queue_manual_schedule_run(db, keys, clock, first, 42, "bench-run-in-flight");
        if (!run) fail(run.error());
        (void)db.run("UPDATE scheduler_runs SET status='running' WHERE run_id=?1", run->run_id);
    }
    ~Workspace() { std::filesystem::remove_all(root); }

    // It never returns, so the constructor may use a result right after its error check.
    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "scheduler snapshot bench: %s\n", why.c_str());
        std::abort();
    }
};

// The first caller pays for the setup, ahead of its timed loop. Later callers get the same
// workspace.
Workspace& workspace() {
    static Workspace w;
    return w;
}

// The command's body and its JSON, as the page asks for it again with nothing changed.
void BM_SchedulerSnapshot200SchedulesOneInFlight(benchmark::State& state) {
    auto& w = workspace();
    orvel::SchedulerWorkerState worker(w.root);
    // This must be the store the schedules were saved with, since their data keys were made over
    // it.
    worker.environment.credentials = w.credentials;
    // Grants authorization for any account, so the snapshot does not depend on a real sign-in
    // check.
    worker.environment.authorize_memory = [](std::string_view) -> orvel::Status { return {}; };
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto snapshot = orvel::build_scheduler_snapshot(worker);
        // A snapshot with fewer rows would look faster, so a wrong count ends the benchmark with
        // an error instead of a time. The error text is read only when there is no snapshot.
        if (!snapshot || snapshot->schedules.size() != kSchedules) {
            state.SkipWithError(snapshot ? "the snapshot lost schedules" : snapshot.error().c_str());
            return;
        }
        // Writing the JSON is part of the measured time.
        bytes = orvel::SchedulerSnapshot_write_json(*snapshot).size();
        benchmark::DoNotOptimize(bytes);
    }
    // The size of the last answer, not a sum over the iterations.
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SchedulerSnapshot200SchedulesOneInFlight);

// The baseline: the same schedule rows in one query on a newly opened connection, nothing opened.
void BM_ScheduleRowsInOneQuery(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        // Opened inside the loop, so the cost of a new connection counts in each iteration.
        auto db = orvel::open_workspace_db(w.root).value();
        // The row callback joins the schedule id and the payload ciphertext, so the payload text
        // is copied out but stays sealed.
        auto rows = db.query_all(
            "SELECT schedule_id, owner_account_id, capability, conversation_id, payload_ciphertext, rrule, time_zone, "
            "enabled, state, source, origin_device_id, next_run_at, last_run_at, revision, blocked_reason, created_at, "
            "updated_at FROM scheduler_schedules WHERE owner_account_id=?1 AND state!='tombstoned' ORDER BY enabled "
            "DESC, next_run_at, updated_at DESC",
            [](const orvel::db::Statement& row) { return row.column_text(0) + row.column_text(4); }, std::int64_t{42});
        if (!rows || rows->size() != kSchedules) {
            state.SkipWithError("the rows were not read");
            return;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ScheduleRowsInOneQuery);

}  // namespace
