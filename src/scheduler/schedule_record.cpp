/*
 * Copies a stored schedule into the record handed out and writes that record as JSON. The copy
 * goes field by field, so a new field must be added to the struct, the copy and the writer; one
 * missed in the copy keeps its default without an error.
 */
#include "scheduler/schedule_record.h"

#include "core/json_record_writer.h"

namespace orvel {

ScheduleRecord build_schedule_record(const StoredSchedule& schedule) {
    // owner_scope and missed_run_policy are not assigned here and keep the struct's defaults, so
    // nothing the store holds about the owner reaches the record.
    ScheduleRecord record;
    record.schedule_id = schedule.schedule_id;
    record.title = schedule.title;
    record.capability = schedule.capability;
    record.conversation_id = schedule.conversation_id;
    record.prompt = schedule.prompt;
    record.rrule = schedule.rrule;
    record.time_zone = schedule.time_zone;
    record.enabled = schedule.enabled;
    record.state = schedule.state;
    record.source = schedule.source;
    record.next_run_at = schedule.next_run_at;
    record.last_run_at = schedule.last_run_at;
    record.revision = schedule.revision;
    record.blocked_reason = schedule.blocked_reason;
    record.created_at = schedule.created_at;
    record.updated_at = schedule.updated_at;
    return record;
}

std::string ScheduleRecord_write_json(const ScheduleRecord& record) {
    // The order of the calls is the order of the keys. optional_text is for values that may be
    // absent, such as nextRunAt of a blocked schedule.
    return JsonRecordWriter{}
        .text("scheduleId", record.schedule_id)
        .text("ownerScope", record.owner_scope)
        .text("title", record.title)
        .text("capability", record.capability)
        .optional_text("conversationId", record.conversation_id)
        .optional_text("prompt", record.prompt)
        .text("rrule", record.rrule)
        .text("timeZone", record.time_zone)
        .boolean("enabled", record.enabled)
        .text("state", record.state)
        .text("source", record.source)
        .optional_text("nextRunAt", record.next_run_at)
        .optional_text("lastRunAt", record.last_run_at)
        .text("missedRunPolicy", record.missed_run_policy)
        .integer("revision", record.revision)
        .optional_text("blockedReason", record.blocked_reason)
        .text("createdAt", record.created_at)
        .text("updatedAt", record.updated_at)
        .finish();
}

}  // namespace orvel
