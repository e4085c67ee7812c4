#pragma once
// What the background companion remembers per device and per account and device,
// and the continuity figures it reads for the signed-in account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct BackgroundCompanionSettings {
    std::string device_id;
    bool close_to_tray = false;
    bool launch_at_login_desired = false;
    bool notifications_enabled = false;
    std::int64_t start_count = 0;
    std::optional<std::string> last_started_at;
    std::optional<std::string> last_error;
    std::string updated_at;

    bool operator==(const BackgroundCompanionSettings&) const = default;
};

struct BackgroundAccountActivity {
    std::optional<std::string> last_continuity_signal_at;
    std::optional<std::string> last_notification_at;
    std::optional<std::string> last_error;
    std::optional<std::string> updated_at;

    bool operator==(const BackgroundAccountActivity&) const = default;
};

struct ContinuityActivityCounts {
    std::int64_t trusted_device_count = 0;
    std::int64_t pending_outbound_count = 0;
    std::optional<std::string> last_continuity_event_at;
};

inline constexpr std::string_view kNotificationNotDisplayed = "A desktop notification could not be displayed.";

// Counts one more start of the device (creating its row with every flag off),
// then reads the settings back. "Unable to record desktop companion startup.".
Result<BackgroundCompanionSettings> record_background_companion_startup(WorkspaceDatabase& db,
                                                                        std::string_view device_id);
// "Desktop companion settings were not initialized for this device." without a
// row; "Unable to read desktop companion settings." on any other failure.
Result<BackgroundCompanionSettings> read_background_companion_settings(WorkspaceDatabase& db,
                                                                       std::string_view device_id);
// Writes the three flags, the last error and the update time (never the start
// figures); a device without a row changes nothing. "Unable to save desktop companion settings.".
Status save_background_companion_settings(WorkspaceDatabase& db, const BackgroundCompanionSettings& settings);

// Never fails: a figure whose statement fails reads 0 or absent, each on its own.
ContinuityActivityCounts read_continuity_activity_counts(WorkspaceDatabase& db, std::string_view account_ref);
// All absent without a row. "Unable to read desktop companion account activity.".
Result<BackgroundAccountActivity> read_background_account_activity(WorkspaceDatabase& db,
                                                                   std::string_view account_ref,
                                                                   std::string_view device_id);
// Records a handled continuity signal: the notification time moves only when a
// notification was displayed; the error replaces the stored one (none clears it).
// "Unable to record desktop companion signal status.".
Result<BackgroundAccountActivity> record_background_signal_status(WorkspaceDatabase& db,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_id, bool notified,
                                                                  std::optional<std::string_view> last_error);

}  // namespace orvel
