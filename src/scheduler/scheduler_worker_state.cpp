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

}  // namespace orvel
