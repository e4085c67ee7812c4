#pragma once
// The background companion: tray icon, close-to-tray, launch at login and the
// companion's runtime state, registered as shared state at setup.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "background/companion_notifications.h"
#include "background/storage/background_companion_settings.h"
#include "workspace/workspace_db.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "core/state_registry.h"
#include "platform/desktop/desktop_notifier.h"
#include "platform/desktop/desktop_windows.h"
#include "platform/desktop/login_launch.h"
#include "platform/desktop/tray_icon.h"
#include "platform/shell/shell.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {

inline constexpr std::string_view kBackgroundArgument = "--background";
inline constexpr std::string_view kTrayId = "orvel-background-companion";
inline constexpr std::string_view kTrayStatusItem = "orvel-tray-status";
inline constexpr std::string_view kTrayShowItem = "orvel-tray-show";
inline constexpr std::string_view kTrayHideItem = "orvel-tray-hide";
inline constexpr std::string_view kTrayQuitItem = "orvel-tray-quit";
inline constexpr std::string_view kCompanionStateUnavailable = "Desktop companion runtime state is unavailable.";

// The desktop facilities and neighbouring services the companion uses; tests
// replace them with in-memory ones.
struct CompanionPlatform {
    std::shared_ptr<platform::DesktopWindows> windows;
    std::shared_ptr<platform::LoginLaunch> login_launch;
    std::shared_ptr<platform::DesktopNotifier> notifier;
    // Builds the tray on the event-loop thread; empty: the companion runs without one.
    std::function<Result<std::unique_ptr<platform::TrayIcon>>(platform::TraySpec)> create_tray;
    std::vector<std::string> process_arguments;
    // Starts the paired-device listener for the companion.
    std::function<Result<ContinuityTransportState>()> start_continuity_listener;
    // The scheduler's one-line status ("scheduler inactive").
    std::function<std::string()> scheduler_status_text;
    // Start-up and window-close continuity preparation.
    std::function<void()> spawn_startup_continuity_sync;
    std::function<void()> spawn_close_continuity_sync;
};

struct BackgroundCompanionState {
    struct Runtime {
        BackgroundCompanionSettings settings;
        std::string listener_status = "inactive";
        std::string listener_detail = "Continuity starts when background companion mode or Sync is enabled.";
        bool window_visible = true;
        bool started_in_background = false;
    };

    BackgroundCompanionState(std::filesystem::path root, std::string device, CompanionPlatform facilities)
        : workspace_root(std::move(root)), device_id(std::move(device)), platform(std::move(facilities)) {}

    const std::filesystem::path workspace_root;
    const std::string device_id;
    CompanionPlatform platform;
    Poisonable<Runtime> runtime{"desktop companion state"};
    Poisonable<std::unique_ptr<platform::TrayIcon>> tray{"desktop companion tray"};
    PoisonableMutex listener_lock{"continuity listener"};
    std::atomic<bool> quitting{false};
};

// The real facilities over the application's shell; `scheduler_status_text` is
// the tray's scheduler label, asked for each time the tray is drawn.
CompanionPlatform standard_companion_platform(platform::Shell& shell,
                                              std::function<std::string()> scheduler_status_text);
// The device server's services in the app: the process's own, with the snapshot
// files rewritten after a pairing and the workspace initialised before a transfer.
DeviceServerServices app_device_server_services();

// Called once by the setup hook, on its connection; a second call after a
// successful one does nothing.
Status setup_background_companion(StateRegistry& states, platform::Shell& shell, WorkspaceDatabase& db,
                                  const std::filesystem::path& root, const std::string& device_id,
                                  std::function<std::string()> scheduler_status_text);
Status setup_background_companion_with(StateRegistry& states, CompanionPlatform platform, WorkspaceDatabase& db,
                                       const std::filesystem::path& root, const std::string& device_id);
// The same on a connection of its own.
Status setup_background_companion_with(StateRegistry& states, CompanionPlatform platform,
                                       const std::filesystem::path& root, const std::string& device_id);

// The state registered by setup, or nullptr before it.
std::shared_ptr<BackgroundCompanionState> registered_background_companion();

Result<BackgroundCompanionSettings> snapshot_background_companion_settings(BackgroundCompanionState& state);
void refresh_background_companion_tray(BackgroundCompanionState& state);
void set_continuity_listener_status(BackgroundCompanionState& state, std::string status, std::string detail);
void ensure_companion_continuity_listener(BackgroundCompanionState& state);
void show_main_window(BackgroundCompanionState& state);
void hide_main_window_to_tray(BackgroundCompanionState& state);

// The shell calls this on a close request of the window "main" and keeps the
// window open when it answers true (the companion hid it or is ending the program).
bool handle_main_window_close_request();
void handle_tray_menu_event(const std::string& item_id);
// A second launch: "--background" among its arguments leaves the window as it is.
void show_main_window_on_second_launch(platform::Shell& shell, const std::vector<std::string>& arguments);

struct UpdateBackgroundCompanionSettingsInput {
    bool close_to_tray = false;
    bool launch_at_login = false;
    bool notifications_enabled = false;
};

// The `BackgroundCompanionStatus` object.
Result<nlohmann::ordered_json> read_background_companion_status(BackgroundCompanionState& state);
Result<nlohmann::ordered_json> update_background_companion_settings(BackgroundCompanionState& state,
                                                                    const UpdateBackgroundCompanionSettingsInput& input);

// For tests: forgets the registered state and the event slot.
void reset_background_companion_for_tests();

}  // namespace orvel
