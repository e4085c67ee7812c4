/*
 * Sets up the background companion's storage in one batch, with settings per device and activity
 * per account on a device.
 */
#include "workspace/background_companion_tables.h"

namespace orvel {

Status create_background_companion_tables(WorkspaceDatabase& db) {
    // Neither statement touches a table that already exists, so a repeated call keeps its rows.
    // The two-part key lets two accounts on one device hold separate activity.
    auto created = db.execute(R"(
CREATE TABLE IF NOT EXISTS desktop_background_companion (
    device_id TEXT PRIMARY KEY,
    close_to_tray INTEGER NOT NULL DEFAULT 0,
    launch_at_login_desired INTEGER NOT NULL DEFAULT 0,
    notifications_enabled INTEGER NOT NULL DEFAULT 0,
    start_count INTEGER NOT NULL DEFAULT 0,
    last_started_at TEXT,
    last_continuity_signal_at TEXT,
    last_notification_at TEXT,
    last_error TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS desktop_background_account_activity (
    owner_account_ref TEXT NOT NULL,
    device_id TEXT NOT NULL,
    last_continuity_signal_at TEXT,
    last_notification_at TEXT,
    last_error TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(owner_account_ref, device_id)
);
)");
    if (!created) return fail("Unable to initialize desktop companion settings.");
    return {};
}

}  // namespace orvel
