/*
 * Measures a scheduler pass that finds nothing due among 10,000 active schedules, beside the due
 * query on its own. Both benchmarks share one temporary workspace whose rows are inserted directly
 * with run times in 2099. The pass runs repeatedly on one worker state, and its status is checked
 * after the loop.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/time.h"
#include "platform/credential_store.h"
#include "scheduler/schedule_instant.h"
#include "scheduler/scheduler_worker_pass.h"
#include "scheduler/scheduler_worker_state.h"
#include "signed_in_workspace.h"

namespace {

constexpr int kSchedules = 10'000;

// 10,000 active schedules of account 42, none due. Their payloads are not
// sealed at all: a pass that opened one would fail it.
struct Workspace {
    // The process id keeps parallel benchmark processes in separate directories.
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("orvel-scheduler-pass-bench-" + std::to_string(::getpid()));
    std::shared_ptr<orvel::platform::MemoryCredentialStore> credentials = std::make_shared<orvel::platform::MemoryCredentialStore>();
    orvel::WorkspaceDatabase db = orvel::bench::open_signed_in_workspace(root, credentials);

    // The inserts share one transaction, so the database commits once rather than 10,000 times.
    Workspace() {
        (void)db.execute("BEGIN");
        for (int i = 0; i < kSchedules; ++i) {
            // Ids run from 100000 to 109999, all the same width, so their text order is also their
            // number order.
            const auto id = "schedule.orvel." + std::to_string(100000 + i);
            (void)db.run("INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, "
                         "conversation_id, payload_ciphertext, rrule, time_zone, enabled, state, source, "
                         "origin_device_id, next_run_at, missed_run_policy, revision, created_at, updated_at) VALUES "
                         "(?1, 42, '[protected]', 'quarn.prompt', 'conversation.a', 'not sealed', 'FREQ=DAILY;BYHOUR=9', "
                         "'Etc/UTC', 1, 'active', 'desktop', 'device.desk', ?2, 'latest-only', 1, 'c', 'u')",
                         id, "2099-01-" + std::to_string(10 + i % 20) + "T09:00:00Z");
        }
        (void)db.execute("COMMIT");
    }
    // The body runs before the members are destroyed, so the files are unlinked while the
    // connection is still open, which POSIX systems allow.
    ~Workspace() { std::filesystem::remove_all(root); }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_WorkerPassOverTenThousandSchedulesNoneDue(benchmark::State& state) {
    auto& w = workspace();
    orvel::SchedulerWorkerState worker(w.root);
    orvel::SchedulerWorkerEnvironment environment;
    environment.credentials = w.credentials;
    // Reports that there is no Quarn runtime. With no schedule due, the pass has no prompt to run.
    environment.quarn_runtime = [] { return std::optional<orvel::quarn::QuarnRuntimeContext>{}; };
    environment.authorize_memory = [](std::string_view) -> orvel::Status { return {}; };
    // The worker state lives across iterations, so whatever a pass keeps in it is there for the
    // next one.
    for (auto _ : state) orvel::run_scheduler_pass(worker, environment);
    // Checked once after the loop, so it tells how the last pass ended without adding to the
    // measured time.
    if (orvel::read_scheduler_worker_status(worker).status != "ready") state.SkipWithError("the pass did not end ready");
}
BENCHMARK(BM_WorkerPassOverTenThousandSchedulesNoneDue);

// The baseline: the due search alone, on a kept connection to the same database.
void BM_DueSearchQueryAlone(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        auto db = orvel::take_workspace_db(w.root).value();
        // The query compares instants as text, which follows time only while both sides have the
        // same UTC form. The clock is read anew in each iteration, and reading and formatting it
        // are part of the time.
        const auto now = orvel::format_schedule_timestamp(orvel::schedule_instant_from_time_point(std::chrono::system_clock::now()));
        // The stored times start at 2099-01-10T09:00:00Z, so until then the result is empty and
        // the limit of 16 is not reached.
        auto ids = db.query_all(
            "SELECT schedule_id FROM scheduler_schedules WHERE owner_account_id=?1 AND enabled=1 AND state='active' "
            "AND next_run_at IS NOT NULL AND next_run_at<=?2 ORDER BY next_run_at, schedule_id LIMIT ?3",
            [](const orvel::db::Statement& row) { return row.column_text(0); }, std::int64_t{42}, now, std::int64_t{16});
        benchmark::DoNotOptimize(ids);
    }
}
BENCHMARK(BM_DueSearchQueryAlone);

}  // namespace
