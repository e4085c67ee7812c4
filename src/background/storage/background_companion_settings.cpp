/*
 * Keeps the companion's settings per device and its signal history per account and device in the
 * workspace database, and derives continuity figures from other tables. A startup must be recorded
 * before settings can be read or saved to any effect, since that is what inserts the device's row.
 * Account activity needs no such step: its row appears with the first recorded signal. Both
 * recording functions write first and then return what the matching read function finds, so
 * callers get the stored state. Database failures become fixed messages, except in the counts,
 * which fall back to defaults.
 */
#include "background/storage/background_companion_settings.h"

#include "core/time.h"

namespace orvel {

Result<BackgroundCompanionSettings> record_background_companion_startup(WorkspaceDatabase& db,
                                                                        std::string_view device_id) {
    const std::string now = now_rfc3339_utc();
    // One statement covers both first and later starts, so no separate existence check is needed.
    // A first start inserts start_count 1; the next one conflicts on device_id and makes it 2,
    // leaving the three flags and last_error as they were. The conflict clause relies on a unique
    // constraint on device_id.
    auto recorded = db.run(
        "INSERT INTO desktop_background_companion (device_id, close_to_tray, launch_at_login_desired, "
        "notifications_enabled, start_count, last_started_at, updated_at) VALUES (?1, 0, 0, 0, 1, ?2, ?2) "
        "ON CONFLICT(device_id) DO UPDATE SET start_count = desktop_background_companion.start_count + 1, "
        "last_started_at = excluded.last_started_at, updated_at = excluded.updated_at",
        device_id, now);
    if (!recorded) return fail("Unable to record desktop companion startup.");
    return read_background_companion_settings(db, device_id);
}

Result<BackgroundCompanionSettings> read_background_companion_settings(WorkspaceDatabase& db,
                                                                       std::string_view device_id) {
    auto rows = db.query_all(
        "SELECT device_id, close_to_tray, launch_at_login_desired, notifications_enabled, start_count, "
        "last_started_at, last_error, updated_at FROM desktop_background_companion WHERE device_id = ?1",
        [](const db::Statement& row) {
            BackgroundCompanionSettings settings;
            // The indexes follow the order of the SELECT list, so a column added or moved there
            // must be matched here.
            settings.device_id = row.column_text(0);
            settings.close_to_tray = row.column_int64(1) != 0;
            settings.launch_at_login_desired = row.column_int64(2) != 0;
            settings.notifications_enabled = row.column_int64(3) != 0;
            settings.start_count = row.column_int64(4);
            settings.last_started_at = row.column_optional_text(5);
            settings.last_error = row.column_optional_text(6);
            settings.updated_at = row.column_text(7);
            return settings;
        },
        device_id);
    if (!rows) return fail("Unable to read desktop companion settings.");
    // Kept apart from a failed query: here the statement ran, but no startup has been recorded for
    // the device.
    if (rows->empty()) return fail("Desktop companion settings were not initialized for this device.");
    return std::move(rows->front());
}

// Overwrites every column it names, so a caller changing one flag should start from settings it
// has read, or the other values are lost. The update time is taken from the struct, not from the
// clock.
Status save_background_companion_settings(WorkspaceDatabase& db, const BackgroundCompanionSettings& settings) {
    auto saved = db.run(
        "UPDATE desktop_background_companion SET close_to_tray = ?2, launch_at_login_desired = ?3, "
        "notifications_enabled = ?4, last_error = ?5, updated_at = ?6 WHERE device_id = ?1",
        settings.device_id, settings.close_to_tray ? 1 : 0, settings.launch_at_login_desired ? 1 : 0,
        settings.notifications_enabled ? 1 : 0, settings.last_error, settings.updated_at);
    if (!saved) return fail("Unable to save desktop companion settings.");
    return {};
}

ContinuityActivityCounts read_continuity_activity_counts(WorkspaceDatabase& db, std::string_view account_ref) {
    ContinuityActivityCounts counts;
    if (auto trusted = db.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM ombrel_trusted_devices "
            "WHERE owner_account_ref = ?1 AND state = 'trusted' AND revoked_at IS NULL",
            account_ref))
        counts.trusted_device_count = *trusted;
    // Everything in the outbox that is not yet 'delivered' counts as pending, whatever its other
    // status. A row with a NULL status is not counted, as the comparison is then not true.
    if (auto pending = db.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM ombrel_continuity_receipts "
            "WHERE owner_account_ref = ?1 AND kind = 'desktop-outbox' AND status != 'delivered'",
            account_ref))
        counts.pending_outbound_count = *pending;
    // MAX over no rows still returns one row holding NULL, hence the optional inside the result:
    // the outer level tells whether the query worked, the inner one whether the account has any
    // event. For text values the maximum follows text order, so it is the latest time only while
    // the timestamps share a sortable format.
    if (auto last = db.query_scalar<std::optional<std::string>>(
            "SELECT MAX(occurred_at) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1", account_ref))
        counts.last_continuity_event_at = *last;
    return counts;
}

Result<BackgroundAccountActivity> read_background_account_activity(WorkspaceDatabase& db,
                                                                   std::string_view account_ref,
                                                                   std::string_view device_id) {
    auto rows = db.query_all(
        "SELECT last_continuity_signal_at, last_notification_at, last_error, updated_at "
        "FROM desktop_background_account_activity WHERE owner_account_ref=?1 AND device_id=?2",
        [](const db::Statement& row) {
            // Filled by position: the SELECT list must keep the order of the struct's fields. All
            // four are optional text, so a swap would still compile.
            return BackgroundAccountActivity{row.column_optional_text(0), row.column_optional_text(1),
                                             row.column_optional_text(2), row.column_optional_text(3)};
        },
        account_ref, device_id);
    if (!rows) return fail("Unable to read desktop companion account activity.");
    // No row is a normal state here, unlike for the settings: no signal has been recorded yet for
    // this account and device.
    if (rows->empty()) return BackgroundAccountActivity{};
    return std::move(rows->front());
}

Result<BackgroundAccountActivity> record_background_signal_status(WorkspaceDatabase& db,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_id, bool notified,
                                                                  std::optional<std::string_view> last_error) {
    const std::string now = now_rfc3339_utc();
    // The CASE appears twice, for a new row and for an existing one. Say a notification was shown
    // at 09:00 and a signal at 10:00 shows none: ?4 is 0, so last_notification_at stays 09:00
    // while the signal and update times become 10:00. Had it been shown, all three would be 10:00,
    // since they share ?3.
    auto recorded = db.run(
        "INSERT INTO desktop_background_account_activity (owner_account_ref, device_id, last_continuity_signal_at, "
        "last_notification_at, last_error, updated_at) "
        "VALUES (?1, ?2, ?3, CASE WHEN ?4 = 1 THEN ?3 ELSE NULL END, ?5, ?3) "
        "ON CONFLICT(owner_account_ref, device_id) DO UPDATE SET "
        "last_continuity_signal_at = excluded.last_continuity_signal_at, "
        "last_notification_at = CASE WHEN ?4 = 1 THEN excluded.last_continuity_signal_at "
        "ELSE desktop_background_account_activity.last_notification_at END, "
        "last_error = excluded.last_error, updated_at = excluded.updated_at",
        account_ref, device_id, now, notified ? 1 : 0, last_error);
    if (!recorded) return fail("Unable to record desktop companion signal status.");
    return read_background_account_activity(db, account_ref, device_id);
}

}  // namespace orvel
