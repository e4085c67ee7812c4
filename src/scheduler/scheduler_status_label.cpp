/*
 * Builds a one-line scheduler status and keeps a process-wide link to the worker state and a pass
 * observer. The label without arguments looks up the remembered state and passes it to the other
 * overload.
 */
#include "scheduler/scheduler_status_label.h"

#include <mutex>

#include <fmt/format.h>

#include "account/account_authority.h"
#include "scheduler/schedule_instant.h"
#include "scheduler/schedule_runs.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace {

std::mutex remembered_mutex;
// Weak, so the label does not keep a stopped worker's state alive; once that state is gone, the
// label reads inactive.
std::weak_ptr<SchedulerWorkerState> remembered;
std::function<void()> pass_observer;

}  // namespace

std::string scheduler_status_label(SchedulerWorkerState* state) {
    if (!state) return "scheduler inactive";
    const auto status = read_scheduler_worker_status(*state).status;
    // Chosen before the database is tried, as the fallback when the database or the account cannot
    // be read.
    const std::string unreadable = status == "error" ? "scheduler error" : "scheduler quarantined";
    auto db = take_workspace_db(state->workspace_root);
    if (!db) return unreadable;
    const auto authority = read_current_account_authority(*db);
    if (!authority) return unreadable;
    if (!*authority) return "scheduler quarantined";
    const Clock& clock = state->environment.clock ? *state->environment.clock : system_clock();
    const auto now = format_schedule_timestamp(schedule_instant_from_time_point(clock.now()));
    const auto counts = read_scheduler_counts(*db, (*authority)->account_id, now);
    return fmt::format("scheduler {} active/{} due/{} failed", counts.active_schedule_count, counts.due_schedule_count,
                       counts.failed_run_count);
}

void remember_scheduler_worker_state(std::shared_ptr<SchedulerWorkerState> state) {
    std::lock_guard lock(remembered_mutex);
    // The first live state wins; another one is taken only after the first has been destroyed.
    if (remembered.expired()) remembered = state;
}

std::string scheduler_status_label() {
    std::shared_ptr<SchedulerWorkerState> state;
    {
        std::lock_guard lock(remembered_mutex);
        state = remembered.lock();
    }
    return scheduler_status_label(state.get());
}

void install_scheduler_pass_observer(std::function<void()> observer) {
    std::lock_guard lock(remembered_mutex);
    pass_observer = std::move(observer);
}

void notify_scheduler_pass_observer() {
    std::function<void()> observer;
    {
        std::lock_guard lock(remembered_mutex);
        // Copied under the lock and called after it is released, so an observer may install
        // another or ask for the label without deadlocking.
        observer = pass_observer;
    }
    if (observer) observer();
}

}  // namespace orvel
