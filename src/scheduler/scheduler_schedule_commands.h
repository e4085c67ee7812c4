#pragma once
// The four commands that change a schedule: each commits the change together
// with its continuity event for the phone, or neither.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "scheduler/schedule_record.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel {

struct ScheduleCommandInput {
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
};

// The first fault of the input, checked before anything is opened.
Status validate_schedule_input(const ScheduleCommandInput& input);

Result<ScheduleRecord> create_schedule(SchedulerWorkerState& state, const ScheduleCommandInput& input);
Result<ScheduleRecord> update_schedule(SchedulerWorkerState& state, std::string_view schedule_id,
                                       const ScheduleCommandInput& input);
Result<ScheduleRecord> delete_schedule(SchedulerWorkerState& state, std::string_view schedule_id);
Result<ScheduleRecord> set_schedule_state(SchedulerWorkerState& state, std::string_view schedule_id, bool enabled);

}  // namespace orvel
