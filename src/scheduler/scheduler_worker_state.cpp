/*
 * Guards the worker's status and its sleep between passes, with a separate mutex for each, so
 * reading the status never waits on the sleeping loop.
 */
#include "scheduler/scheduler_worker_state.h"

namespace orvel {

void set_scheduler_worker_status(SchedulerWorkerState& state, std::string status, std::string detail) {
    std::lock_guard lock(state.status_mutex);
    state.status = {std::move(status), std::move(detail)};
}

SchedulerWorkerStatus read_scheduler_worker_status(SchedulerWorkerState& state) {
    std::lock_guard lock(state.status_mutex);
    return state.status;
}

void wake_scheduler_worker(SchedulerWorkerState& state) {
    {
        std::lock_guard lock(state.wake_mutex);
        state.is_wake_requested = true;
    }
    state.wake_signal.notify_all();
}

void stop_scheduler_worker_for_testing(SchedulerWorkerState& state) {
    {
        std::lock_guard lock(state.wake_mutex);
        state.is_stop_requested = true;
    }
    state.wake_signal.notify_all();
}

bool wait_for_next_scheduler_pass(SchedulerWorkerState& state) {
    std::unique_lock lock(state.wake_mutex);
    // The predicate is tested before sleeping, so a wake requested during a pass is not lost.
    state.wake_signal.wait_for(lock, state.pass_interval,
                               [&] { return state.is_wake_requested || state.is_stop_requested; });
    // Several wakes merge into one pass. The stop flag is not cleared, so it stays in force.
    state.is_wake_requested = false;
    return !state.is_stop_requested;
}

}  // namespace orvel
