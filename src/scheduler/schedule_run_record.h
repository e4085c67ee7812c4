#pragma once
// One run of a schedule as the store reads it and the commands return it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

struct ScheduleRunRecord {
    std::string run_id;
    std::string schedule_id;
    std::string trigger;
    std::string scheduled_for;
    std::int64_t attempt = 1;
    std::string status;
    std::string request_id;
    std::optional<std::string> quarn_run_id;
    bool cancellation_requested = false;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::string sync_status;
    std::optional<std::string> sync_receipt_id;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::string created_at;
    std::string updated_at;
};

// The columns read_schedule_run_row expects, in order.
inline constexpr std::string_view kScheduleRunColumns =
    "run_id, schedule_id, trigger, scheduled_for, attempt, status, request_id, quarn_run_id, cancellation_requested, "
    "error_code, error_message, sync_status, sync_receipt_id, started_at, finished_at, created_at, updated_at";

// A column of another type than the table declares fails the read.
Result<ScheduleRunRecord> read_schedule_run_row(const db::Statement& row);

// Compact JSON in declaration order, absent values as null.
std::string ScheduleRunRecord_write_json(const ScheduleRunRecord& run);

}  // namespace orvel
