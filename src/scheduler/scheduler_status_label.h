#pragma once
// The scheduler's share of the tray's status line, reached from outside any
// command: "scheduler 2 active/1 due/0 failed" for the signed-in account.
#include <functional>
#include <memory>
#include <string>

#include "scheduler/scheduler_worker_state.h"

namespace orvel {

// "scheduler inactive" without a state; "scheduler quarantined" while nobody is
// signed in or the counts cannot be read, "scheduler error" then when the
// worker's own status is "error".
std::string scheduler_status_label(SchedulerWorkerState* state);

// The state start-up registered, remembered once for the tray.
void remember_scheduler_worker_state(std::shared_ptr<SchedulerWorkerState> state);
std::string scheduler_status_label();

// Called after each worker pass (the tray refreshes its text there); none by default.
void install_scheduler_pass_observer(std::function<void()> observer);
void notify_scheduler_pass_observer();

}  // namespace orvel
