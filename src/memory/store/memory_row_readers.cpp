/*
 * Turns result rows into records by column position and runs the two queries that use these
 * readers directly. Each reader takes its columns in ascending order and stops at the first one
 * that fails, returning that error instead of a partly filled record. Text that has to be decoded
 * further, such as JSON or an enum name, goes through a shared wrapper that adds the column index
 * to the message. Column numbers and the column order of the SELECT must therefore change
 * together.
 */
#include "memory/store/memory_row_readers.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/column_types.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace {

using namespace account_columns;

// Both numeric storage classes are accepted, so a confidence stored as the integer 1 reads as 1.0.
Result<double> real(const db::Statement& row, int column) {
    const int type = sqlite3_column_type(row.handle(), column);
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return row.column_double(column);
    TRY(text(row, column));  // the storage-class refusal text
    return fail("unreachable");
}

// Adds the column index to a decoding failure and passes a success through. Callers read the
// column with TRY inside the argument, so a storage-class failure returns before this runs and
// keeps its own text.
template <class T>
Result<T> convert(int column, Result<T> converted) {
    if (!converted) return fail(memory_conversion_error(column, converted.error()));
    return converted;
}

Result<std::vector<std::string>> text_list_column(const db::Statement& row, int column) {
    const auto stored = TRY(text(row, column));
    std::vector<std::string> out;
    // The lambda returns only a Status, so the list leaves through the captured variable; it is
    // used only once the whole text has been read without error.
    const auto read = read_whole_text(stored, [&](JsonTextReader& r) -> Status {
        out = TRY(r.read_text_list());
        return {};
    });
    if (!read) return fail(memory_conversion_error(column, read.error()));
    return out;
}

}  // namespace

std::string memory_conversion_error(int column, std::string_view message) {
    return fmt::format("Conversion error from type Text at index: {}, {}", column, message);
}

Result<MemoryContinuityEvent> read_memory_continuity_event_row(const db::Statement& row) {
    // The row holds the whole event as one JSON text, so column 0 is the only column the query may
    // need to supply.
    return convert(0, MemoryContinuityEvent_deserialize(TRY(text(row, 0))));
}

Result<MemoryConflict> read_memory_conflict_row(const db::Statement& row) {
    MemoryConflict out;
    out.conflict_id = TRY(text(row, 0));
    out.memory_id = TRY(text(row, 1));
    out.existing_event_id = TRY(text(row, 2));
    out.incoming_event_id = TRY(text(row, 3));
    out.existing_revision = TRY(integer(row, 4));
    out.incoming_revision = TRY(integer(row, 5));
    out.winner_event_id = TRY(text(row, 6));
    out.rule = TRY(text(row, 7));
    out.created_at = TRY(text(row, 8));
    return out;
}

// In a collision one event id stands on both sides, so the single stored id fills the existing,
// incoming and winner fields. The row has no existing revision, which is reported as 0, and the
// rule is a constant instead of a column.
Result<MemoryConflict> read_memory_event_collision_row(const db::Statement& row) {
    MemoryConflict out;
    out.conflict_id = TRY(text(row, 0));
    out.memory_id = TRY(text(row, 1));
    out.existing_event_id = TRY(text(row, 2));
    out.incoming_event_id = out.existing_event_id;
    out.winner_event_id = out.existing_event_id;
    out.existing_revision = 0;
    out.incoming_revision = TRY(integer(row, 3));
    out.rule = std::string(event_id_content_hash_collision_rule);
    out.created_at = TRY(text(row, 4));
    return out;
}

Result<MemoryRecord> read_memory_record_row(const db::Statement& row) {
    // Builds the message for a stored name that matches no enum value. For column 24 holding "x"
    // the caller gets "Conversion error from type Text at index: 24, unknown memory field
    // classification in database: x".
    const auto unknown = [](std::string_view what, const std::string& stored) {
        return fail(fmt::format("unknown memory {} in database: {}", what, stored));
    };
    MemoryRecord out;
    out.memory_id = TRY(text(row, 0));
    const auto kind = TRY(text(row, 1));
    if (auto parsed = memory_kind_from_text(kind)) out.kind = *parsed;
    else return convert<MemoryRecord>(1, unknown("kind", kind));
    out.title = TRY(text(row, 2));
    out.markdown = TRY(text(row, 3));
    const auto data = TRY(text(row, 4));
    out.data = TRY(convert(4, JsonTextReader(data).read_value()));
    out.tags = TRY(text_list_column(row, 5));
    out.links = TRY(text_list_column(row, 6));
    out.project_id = TRY(optional_text(row, 7));
    out.thread_id = TRY(optional_text(row, 8));
    out.provenance = TRY(convert(9, MemoryProvenance_deserialize(TRY(text(row, 9)))));
    out.confidence = TRY(real(row, 10));
    out.fresh_until = TRY(optional_text(row, 11));
    const auto state = TRY(text(row, 12));
    if (auto parsed = memory_assertion_state_from_text(state)) out.assertion_state = *parsed;
    else return convert<MemoryRecord>(12, unknown("assertion state", state));
    out.correction_of = TRY(optional_text(row, 13));
    out.revision = TRY(integer(row, 14));
    // The flag is stored as an integer, and any nonzero value counts as deleted.
    out.tombstone = TRY(integer(row, 15)) != 0;
    out.hlc.wall_time = TRY(text(row, 16));
    out.hlc.counter = TRY(integer(row, 17));
    out.hlc.node_id = TRY(text(row, 18));
    out.origin_device_id = TRY(text(row, 19));
    out.event_id = TRY(text(row, 20));
    out.content_hash = TRY(text(row, 21));
    out.created_at = TRY(text(row, 22));
    out.updated_at = TRY(text(row, 23));
    const auto classification = TRY(text(row, 24));
    if (auto parsed = memory_field_classification_from_text(classification)) out.field_classification = *parsed;
    else return convert<MemoryRecord>(24, unknown("field classification", classification));
    return out;
}

Result<QueuedCognitionJobRow> read_queued_cognition_job_row(const db::Statement& row) {
    QueuedCognitionJobRow out;
    out.job_id = TRY(text(row, 0));
    out.agent_id = TRY(text(row, 1));
    out.kind = TRY(text(row, 2));
    // The payload is copied without parsing, as are the kind, the status and the output, so
    // undecodable JSON does not fail the query here.
    out.payload_json = TRY(text(row, 3));
    out.input_hash = TRY(text(row, 4));
    out.status = TRY(text(row, 5));
    out.output_json = TRY(optional_text(row, 6));
    out.output_hash = TRY(optional_text(row, 7));
    out.receipt_id = TRY(optional_text(row, 8));
    out.created_at = TRY(text(row, 9));
    out.completed_at = TRY(optional_text(row, 10));
    out.error_text = TRY(optional_text(row, 11));
    return out;
}

Result<std::vector<MemoryContinuityEvent>> read_memory_continuity_event_json(db::Connection& connection) {
    // The join needs both the event id and the content hash to match, so a candidate that reused
    // an event id with other content does not bring the stored event in. The event id in the
    // ordering settles equal creation times.
    return connection.query_all(
        R"(SELECT e.continuity_json
           FROM memory_events e
           JOIN memory_event_candidates c ON c.event_id = e.event_id AND c.content_hash = e.content_hash
           WHERE c.disposition = 'accepted' AND c.field_classification = 'standard'
           ORDER BY e.created_at ASC, e.event_id ASC)",
        read_memory_continuity_event_row);
}

void sort_memory_conflicts(std::vector<MemoryConflict>& conflicts) {
    // Times are compared as text, newest first, and equal times fall back to the lower conflict
    // id. If both are equal the stable sort keeps the incoming order, which puts version conflicts
    // before collisions.
    std::stable_sort(conflicts.begin(), conflicts.end(), [](const MemoryConflict& a, const MemoryConflict& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.conflict_id < b.conflict_id;
    });
}

Result<std::vector<MemoryConflict>> list_memory_conflicts(db::Connection& connection) {
    auto conflicts = TRY(connection.query_all(
        "SELECT conflict_id, memory_id, existing_event_id, incoming_event_id, existing_revision, incoming_revision, "
        "winner_event_id, rule, created_at FROM memory_conflicts",
        read_memory_conflict_row));
    // The collision reader expects five columns, not the nine above, with the incoming revision at
    // index 3 and the time at index 4.
    auto collisions = TRY(connection.query_all(
        "SELECT conflict_id, incoming_memory_id, event_id, incoming_revision, created_at FROM memory_event_collisions",
        read_memory_event_collision_row));
    conflicts.insert(conflicts.end(), std::make_move_iterator(collisions.begin()),
                     std::make_move_iterator(collisions.end()));
    // Neither query has an ORDER BY, so the order of the merged list comes from this sort alone.
    sort_memory_conflicts(conflicts);
    return conflicts;
}

}  // namespace orvel
