#pragma once
// Table rows of the memory store read as records. A required column that holds
// NULL or another storage class fails the row and the whole query; a stored
// text that does not decode fails as a conversion error of that column.
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_continuity_event.h"
#include "memory/store/memory_record.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

// "Conversion error from type Text at index: <i>, <message>".
std::string memory_conversion_error(int column, std::string_view message);

Result<MemoryContinuityEvent> read_memory_continuity_event_row(const db::Statement& row);
Result<MemoryConflict> read_memory_conflict_row(const db::Statement& row);
Result<MemoryConflict> read_memory_event_collision_row(const db::Statement& row);
// The 25 columns of memory_records, in their declared order.
Result<MemoryRecord> read_memory_record_row(const db::Statement& row);

// A queued job as stored: kind and payload stay texts so a bad one fails only that job.
struct QueuedCognitionJobRow {
    std::string job_id;
    std::string agent_id;
    std::string kind;
    std::string payload_json;
    std::string input_hash;
    std::string status;
    std::optional<std::string> output_json;
    std::optional<std::string> output_hash;
    std::optional<std::string> receipt_id;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_text;
};
Result<QueuedCognitionJobRow> read_queued_cognition_job_row(const db::Statement& row);

// The accepted events of standard records, oldest first (then by event id).
Result<std::vector<MemoryContinuityEvent>> read_memory_continuity_event_json(db::Connection& connection);
// Version conflicts, then collisions; newest createdAt text first, then conflictId.
Result<std::vector<MemoryConflict>> list_memory_conflicts(db::Connection& connection);
void sort_memory_conflicts(std::vector<MemoryConflict>& conflicts);

}  // namespace orvel
