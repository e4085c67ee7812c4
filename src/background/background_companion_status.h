#pragma once
// The companion's derived texts and the status object both companion commands answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "background/storage/background_companion_settings.h"
#include "core/result.h"

namespace orvel {

// "this-installation-" and the first 12 hexadecimal digits of the device id's SHA-256.
std::string background_device_scope(std::string_view device_id);

// "foreground-only", "foreground-companion" or "background-companion".
std::string_view background_process_mode(bool close_to_tray, bool window_visible);

struct LoginLaunchState {
    std::optional<bool> enabled;  // nothing: the registration could not be queried
    std::string_view state;
};
// From the desired flag and the registration query (nothing: the query failed).
LoginLaunchState login_launch_state(bool desired, std::optional<bool> registered);

// "<mode> | continuity <listener> | <devices> | <scheduler>".
std::string background_tray_status_text(bool close_to_tray, bool window_visible, std::string_view listener_status,
                                        std::int64_t trusted_device_count, std::string_view scheduler_status);

struct BackgroundCompanionStatusInputs {
    BackgroundCompanionSettings settings;
    BackgroundAccountActivity activity;
    ContinuityActivityCounts counts;
    std::optional<bool> login_launch_registered;
    std::string listener_status;
    std::string listener_detail;
    bool window_visible = true;
    bool started_in_background = false;
    std::string scheduler_status;
};

// The `BackgroundCompanionStatus` object, every key present, in its fixed order.
nlohmann::ordered_json build_background_companion_status(const BackgroundCompanionStatusInputs& inputs);

}  // namespace orvel
