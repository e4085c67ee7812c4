#pragma once
// The schedule as commands and the snapshot return it: the owner never shown,
// the policy always "latest-only".
#include <cstdint>
#include <optional>
#include <string>

#include "scheduler/schedule_store.h"

namespace orvel {

struct ScheduleRecord {
    std::string schedule_id;
    std::string owner_scope = "current-account";
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
    std::string state;
    std::string source;
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_run_at;
    std::string missed_run_policy = "latest-only";
    std::int64_t revision = 0;
    std::optional<std::string> blocked_reason;
    std::string created_at;
    std::string updated_at;
};

ScheduleRecord build_schedule_record(const StoredSchedule& schedule);

// Compact JSON in declaration order, absent values as null.
std::string ScheduleRecord_write_json(const ScheduleRecord& record);

}  // namespace orvel
