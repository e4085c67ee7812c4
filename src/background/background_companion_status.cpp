/*
 * Turns plain values about settings, window, listener and login entry into the words and the JSON
 * object shown to the user. The functions read no shared state and open no database; callers
 * gather the inputs first. The tray line and the status object share one text function, so equal
 * inputs give equal wording in both.
 */
#include "background/background_companion_status.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/sha256.h"

namespace orvel {

// Hashing keeps the raw device id out of the status object, while the same id gives the same scope
// each time.
std::string background_device_scope(std::string_view device_id) {
    return "this-installation-" + sha256_hex(device_id).substr(0, 12);
}

// Visibility matters only with close-to-tray on; a hidden window without it is still
// "foreground-only".
std::string_view background_process_mode(bool close_to_tray, bool window_visible) {
    if (!close_to_tray) return "foreground-only";
    return window_visible ? "foreground-companion" : "background-companion";
}

// Compares the wish with what the system reports. Wanted but not registered gives
// "registration-missing"; registered but not wanted gives "enabled-outside-orvel". A failed query
// is decided first, so the wish cannot hide it.
LoginLaunchState login_launch_state(bool desired, std::optional<bool> registered) {
    if (!registered) return {std::nullopt, "unavailable"};
    if (desired) return {*registered, *registered ? "enabled" : "registration-missing"};
    return {*registered, *registered ? "enabled-outside-orvel" : "disabled"};
}

// With close-to-tray on, a hidden window, "ready", 2 devices and "scheduler inactive" the result
// is "background companion | continuity ready | 2 trusted devices | scheduler inactive".
std::string background_tray_status_text(bool close_to_tray, bool window_visible, std::string_view listener_status,
                                        std::int64_t trusted_device_count, std::string_view scheduler_status) {
    std::string_view mode = !close_to_tray   ? "foreground only"
                            : window_visible ? "foreground companion"
                                             : "background companion";
    std::string devices = trusted_device_count == 0   ? std::string("no trusted devices")
                          : trusted_device_count == 1 ? std::string("1 trusted device")
                                                      : fmt::format("{} trusted devices", trusted_device_count);
    return fmt::format("{} | continuity {} | {} | {}", mode, listener_status, devices, scheduler_status);
}

nlohmann::ordered_json build_background_companion_status(const BackgroundCompanionStatusInputs& in) {
    const auto& settings = in.settings;
    auto login = login_launch_state(settings.launch_at_login_desired, in.login_launch_registered);
    // An ordered_json keeps insertion order, so moving an assignment also moves its key in the
    // output.
    nlohmann::ordered_json out;
    out["installedRuntime"] = true;
    out["deviceScope"] = background_device_scope(settings.device_id);
    out["closeToTray"] = settings.close_to_tray;
    out["launchAtLoginDesired"] = settings.launch_at_login_desired;
    // Null says that the query failed, which false would misreport as not registered.
    out["launchAtLoginEnabled"] = login.enabled ? nlohmann::ordered_json(*login.enabled) : nlohmann::ordered_json(nullptr);
    out["launchAtLoginState"] = login.state;
    out["notificationsEnabled"] = settings.notifications_enabled;
    out["windowVisible"] = in.window_visible;
    out["processMode"] = background_process_mode(settings.close_to_tray, in.window_visible);
    out["trayStatus"] = background_tray_status_text(settings.close_to_tray, in.window_visible, in.listener_status,
                                                    in.counts.trusted_device_count, in.scheduler_status);
    out["listenerStatus"] = in.listener_status;
    out["listenerDetail"] = in.listener_detail;
    out["trustedDeviceCount"] = in.counts.trusted_device_count;
    out["pendingOutboundCount"] = in.counts.pending_outbound_count;
    out["lastContinuityEventAt"] = json_or_null(in.counts.last_continuity_event_at);
    out["lastContinuitySignalAt"] = json_or_null(in.activity.last_continuity_signal_at);
    out["lastNotificationAt"] = json_or_null(in.activity.last_notification_at);
    out["startCount"] = settings.start_count;
    out["startedInBackground"] = in.started_in_background;
    // An error from the account's activity takes precedence; the companion's own last error shows
    // only when there is none.
    out["lastError"] = json_or_null(in.activity.last_error ? in.activity.last_error : settings.last_error);
    // Reports the later of the two stamps, and the settings' stamp when they are equal or the
    // activity has none. The order is right as long as both use the same RFC 3339 UTC layout.
    out["updatedAt"] = in.activity.updated_at && *in.activity.updated_at > settings.updated_at
                           ? *in.activity.updated_at
                           : settings.updated_at;
    return out;
}

}  // namespace orvel
