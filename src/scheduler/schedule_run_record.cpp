/*
 * Turns one row of scheduler_runs into a ScheduleRunRecord and writes such a record as JSON.
 * Columns are read by position, so the read works only for a query that selects
 * kScheduleRunColumns unchanged, and the numbers 0 to 16 must move with that list.
 */
#include "scheduler/schedule_run_record.h"

#include "core/column_types.h"
#include "core/json_record_writer.h"

namespace orvel {

Result<ScheduleRunRecord> read_schedule_run_row(const db::Statement& row) {
    namespace columns = account_columns;
    ScheduleRunRecord run;
    // Each TRY returns at the first column that fails, so a half-filled run does not get out.
    run.run_id = TRY(columns::text(row, 0));
    run.schedule_id = TRY(columns::text(row, 1));
    run.trigger = TRY(columns::text(row, 2));
    run.scheduled_for = TRY(columns::text(row, 3));
    run.attempt = TRY(columns::integer(row, 4));
    run.status = TRY(columns::text(row, 5));
    run.request_id = TRY(columns::text(row, 6));
    run.quarn_run_id = TRY(columns::optional_text(row, 7));
    // Stored as a number; anything but 0 counts as requested.
    run.cancellation_requested = TRY(columns::integer(row, 8)) != 0;
    run.error_code = TRY(columns::optional_text(row, 9));
    run.error_message = TRY(columns::optional_text(row, 10));
    run.sync_status = TRY(columns::text(row, 11));
    run.sync_receipt_id = TRY(columns::optional_text(row, 12));
    run.started_at = TRY(columns::optional_text(row, 13));
    run.finished_at = TRY(columns::optional_text(row, 14));
    run.created_at = TRY(columns::text(row, 15));
    run.updated_at = TRY(columns::text(row, 16));
    return run;
}

std::string ScheduleRunRecord_write_json(const ScheduleRunRecord& run) {
    // A run still queued has startedAt and finishedAt as null; one cancelled while queued gets
    // finishedAt but keeps startedAt null. The row's owner is not among the columns, so the JSON
    // has none.
    return JsonRecordWriter{}
        .text("runId", run.run_id)
        .text("scheduleId", run.schedule_id)
        .text("trigger", run.trigger)
        .text("scheduledFor", run.scheduled_for)
        .integer("attempt", run.attempt)
        .text("status", run.status)
        .text("requestId", run.request_id)
        .optional_text("quarnRunId", run.quarn_run_id)
        .boolean("cancellationRequested", run.cancellation_requested)
        .optional_text("errorCode", run.error_code)
        .optional_text("errorMessage", run.error_message)
        .text("syncStatus", run.sync_status)
        .optional_text("syncReceiptId", run.sync_receipt_id)
        .optional_text("startedAt", run.started_at)
        .optional_text("finishedAt", run.finished_at)
        .text("createdAt", run.created_at)
        .text("updatedAt", run.updated_at)
        .finish();
}

}  // namespace orvel
