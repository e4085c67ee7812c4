#pragma once
// One pass of the scheduler worker for the signed-in account: recover runs an
// earlier process left running, queue the due runs, claim up to three and
// carry each through a Quarn turn to its delivered or failed end.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "scheduler/schedule_run_record.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel {

Result<AccountAuthority> capture_scheduler_worker_authority(const SchedulerWorkerEnvironment& environment,
                                                            const std::filesystem::path& root);

bool scheduler_authority_still_current(const SchedulerWorkerEnvironment& environment, const std::filesystem::path& root,
                                       const AccountAuthority& captured);

// Never throws: whatever goes wrong ends in the worker's status or on a run.
void run_scheduler_pass(SchedulerWorkerState& state, const SchedulerWorkerEnvironment& environment);

// The outbound message of a completed run; its identifiers come from the run id alone.
struct ScheduleResultMessageIds {
    std::string idempotency_key;
    std::string message_id;
    std::string request_id;
    std::string correlation_id;
};
ScheduleResultMessageIds schedule_result_message_ids(std::string_view run_id);

}  // namespace orvel
