#pragma once
// The run commands: each opens the database, holds the authority transition
// lock to its end, captures the signed-in account and makes one store call.
#include <string_view>

#include "core/result.h"
#include "scheduler/schedule_run_record.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel {

Result<ScheduleRunRecord> run_schedule_now(SchedulerWorkerState& state, std::string_view schedule_id,
                                           std::string_view idempotency_key);

Result<ScheduleRunRecord> retry_schedule_run(SchedulerWorkerState& state, std::string_view run_id);

// Also asks the Quarn run executing it to stop, when there is one; that part is best effort.
Result<ScheduleRunRecord> cancel_schedule_run(SchedulerWorkerState& state, std::string_view run_id);

}  // namespace orvel
