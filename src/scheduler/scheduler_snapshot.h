#pragma once
// The whole scheduler as the front end reads it: hidden and idle, with a fixed
// status, while no authorized account is active.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "scheduler/schedule_record.h"
#include "scheduler/schedule_run_record.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel {

struct SchedulerSnapshot {
    bool installed_runtime = true;
    bool active_account = false;
    std::optional<std::string> owner_scope;
    std::string worker_status;
    std::string worker_detail;
    std::optional<std::string> next_wake_at;
    std::int64_t active_schedule_count = 0;
    std::int64_t due_schedule_count = 0;
    std::int64_t failed_run_count = 0;
    std::vector<ScheduleRecord> schedules;
    std::vector<ScheduleRunRecord> runs;
    std::vector<std::string> supported_capabilities;
    std::vector<std::string> blocked_capabilities;
    std::string updated_at;
};

// The capabilities schedules may name that stay blocked here.
std::vector<std::string> blocked_schedule_capabilities();

Result<SchedulerSnapshot> build_scheduler_snapshot(SchedulerWorkerState& state);

std::string SchedulerSnapshot_write_json(const SchedulerSnapshot& snapshot);

}  // namespace orvel
