/*
 * Ties the main window, the tray menu, the autostart entry and the paired-device listener to one
 * shared BackgroundCompanionState. Setup prepares the tables, publishes the state, then builds the
 * tray and starts the services; window, tray and second-launch callbacks later find that state
 * through a process-wide weak pointer. Settings live both in the workspace database and in the
 * state's runtime copy, and changes go to the database first. Tray text is rebuilt from the
 * runtime copy after a change, so callers change the copy first and then refresh. Locks on the
 * runtime copy are kept short because the helpers take them again.
 */
#include "background/background_companion.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "account/account_authority.h"
#include "background/background_companion_status.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "platform/desktop/desktop_module.h"
#include "platform/platform_words.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/background_companion_tables.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// The identifier the desktop knows the application by (its autostart entry name).
constexpr std::string_view kApplicationId = "com.vaskerune.orvelos";

// Guards the pointer below, which setup writes and the callbacks read. The pointer is weak, so it
// does not keep the companion alive by itself.
std::mutex registered_mutex;
std::weak_ptr<BackgroundCompanionState> registered;

// Splits the NUL-separated argument block that Linux exposes for the running process. A file that
// cannot be opened gives an empty string and so an empty list.
std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        // For "prog\0--background\0" the first pass takes bytes 0 to 3 and moves start to 5, the
        // second takes "--background". An empty argument between two NULs is kept as an empty
        // string.
        std::size_t end = all.find('\0', start);
        // A last argument without a closing NUL runs to the end of the text; start then becomes
        // size + 1, which ends the loop.
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // The first entry is the program's own name, not an argument.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
}

// Turns the short cause reported by tray creation into a sentence for the user. Item causes have
// the form "item " plus the item id, so "item orvel-tray-show" selects the Show sentence; an
// unlisted cause falls through to the general icon message.
std::string tray_creation_error(const std::string& cause) {
    if (cause == "menu") return "Unable to create the desktop companion tray menu.";
    if (cause == "item " + std::string(kTrayStatusItem)) return "Unable to create the desktop companion status menu.";
    if (cause == "item " + std::string(kTrayShowItem)) return "Unable to create the desktop companion Show action.";
    if (cause == "item " + std::string(kTrayHideItem)) return "Unable to create the desktop companion Hide action.";
    if (cause == "item " + std::string(kTrayQuitItem)) return "Unable to create the desktop companion Quit action.";
    return "Unable to create the ORVEL OS system tray icon.";
}

// Opens a connection of its own for each call and counts devices of the active account only. A
// database that does not open, a failed authority read and a missing account all give 0, which the
// tray words as "no trusted devices".
std::int64_t trusted_device_count_for_tray(const BackgroundCompanionState& state) {
    auto db = open_workspace_db(state.workspace_root);
    if (!db) return 0;
    auto authority = read_current_account_authority(*db);
    if (!authority || !*authority) return 0;
    return read_continuity_activity_counts(*db, (*authority)->active_account_ref).trusted_device_count;
}

// An empty callback is allowed, and calling an empty std::function would throw, hence the fixed
// text.
std::string scheduler_text(const BackgroundCompanionState& state) {
    return state.platform.scheduler_status_text ? state.platform.scheduler_status_text() : "scheduler inactive";
}

void quit_program(BackgroundCompanionState& state) {
    // Set before quit() so that a close request arriving during shutdown is not turned into hiding
    // the window.
    state.quitting.store(true);
    if (state.platform.windows) state.platform.windows->quit();
}

}  // namespace

DeviceServerServices app_device_server_services() {
    auto services = standard_device_server_services();
    // Reads the snapshot from the given connection and writes it under root; a failed read returns
    // its error before anything is written.
    services.refresh_snapshot_files = [](WorkspaceDatabase& db, const std::filesystem::path& root) -> Status {
        return write_workspace_snapshot(root, TRY(read_workspace_snapshot(db, root)));
    };
    services.initialize_workspace = [](const std::filesystem::path& root) -> Status {
        TRY(initialize_workspace(root));
        return {};
    };
    services.notify_messages_refresh = [](std::string_view reason) { request_messages_updated_event(std::string(reason)); };
    services.notify_pairing_revoked = [](std::string_view reason) { emit_pairing_revoked(reason); };
    services.notify_push_accepted = notify_continuity_push_accepted;
    return services;
}

CompanionPlatform standard_companion_platform(platform::Shell& shell,
                                              std::function<std::string()> scheduler_status_text) {
    CompanionPlatform out;
    out.windows = platform::shell_desktop_windows(shell);
    out.login_launch =
        platform::make_xdg_autostart_login_launch(std::string(kApplicationId), platform::current_program_path());
    out.notifier = platform::make_desktop_notifier();
    // Only the desktop shell loads the desktop module; without it there is no tray.
    const auto* desktop = platform::loaded_desktop_module();
    // An empty create_tray is how setup learns that there is no tray, so both the module and a
    // display are required here.
    if (desktop && desktop->has_display()) out.create_tray = desktop->create_tray;
    out.process_arguments = process_arguments();
    // Passes on only the transport part of the started listener; a failed start reaches the caller
    // as the error of the Result.
    out.start_continuity_listener = []() -> Result<ContinuityTransportState> {
        auto started = TRY(ensure_continuity_listener_started(app_device_server_services()));
        return started.transport;
    };
    out.scheduler_status_text = std::move(scheduler_status_text);
    out.spawn_startup_continuity_sync = spawn_startup_continuity_sync;
    out.spawn_close_continuity_sync = spawn_close_continuity_sync;
    return out;
}

// Gives the caller a shared owner, so the state cannot be destroyed while a callback is using it.
// The answer is null before setup and also once the last owner has let go.
std::shared_ptr<BackgroundCompanionState> registered_background_companion() {
    std::lock_guard lock(registered_mutex);
    return registered.lock();
}

Status setup_background_companion(StateRegistry& states, platform::Shell& shell, WorkspaceDatabase& db,
                                  const std::filesystem::path& root, const std::string& device_id,
                                  std::function<std::string()> scheduler_status_text) {
    // Checked here as well as in the overload below so that a repeated call builds no second set
    // of desktop facilities.
    if (states.find<BackgroundCompanionState>()) return {};
    return setup_background_companion_with(states, standard_companion_platform(shell, std::move(scheduler_status_text)),
                                           db, root, device_id);
}

Status setup_background_companion_with(StateRegistry& states, CompanionPlatform platform,
                                       const std::filesystem::path& root, const std::string& device_id) {
    // Checked before opening, so a repeated call costs no database connection.
    if (states.find<BackgroundCompanionState>()) return {};
    auto db = TRY(open_workspace_db(root));
    return setup_background_companion_with(states, std::move(platform), db, root, device_id);
}

Status setup_background_companion_with(StateRegistry& states, CompanionPlatform platform, WorkspaceDatabase& db,
                                       const std::filesystem::path& root, const std::string& device_id) {
    if (states.find<BackgroundCompanionState>()) return {};
    // The tables must exist before the startup record is written into them. A failure in either
    // step returns before any state is published.
    if (!create_background_companion_tables(db)) return fail("Unable to initialize desktop companion settings.");
    auto settings = TRY(record_background_companion_startup(db, device_id));

    bool started_in_background = false;
    // The flag may stand anywhere among the arguments but must match exactly; "--background=1"
    // does not count.
    for (const auto& argument : platform.process_arguments)
        if (argument == kBackgroundArgument) started_in_background = true;

    auto state = std::make_shared<BackgroundCompanionState>(root, device_id, std::move(platform));
    // The state is filled before it is published, so nobody can find it holding default settings.
    if (auto runtime = state->runtime.lock()) {
        (*runtime)->settings = settings;
        (*runtime)->started_in_background = started_in_background;
    }
    // Publishing comes before the tray is built because the tray's menu handler receives only an
    // item id and looks the state up through the registered pointer.
    states.manage(state);
    {
        std::lock_guard lock(registered_mutex);
        registered = state;
    }

    if (state->platform.create_tray) {
        platform::TraySpec spec;
        spec.id = std::string(kTrayId);
        // The status item is created disabled because it only displays text. Hide starts enabled
        // only with close-to-tray; the refresh at the end of setup replaces these first texts.
        spec.items = {
            {std::string(kTrayStatusItem), "Status: foreground | continuity inactive", false},
            {std::string(kTrayShowItem), "Show ORVEL OS", true},
            {std::string(kTrayHideItem), "Hide to tray", settings.close_to_tray},
            {std::string(kTrayQuitItem), "Quit ORVEL OS", true},
        };
        // The indicator has no tooltip: this text becomes its title.
        spec.tooltip = "ORVEL OS | foreground | continuity inactive";
        spec.on_menu = handle_tray_menu_event;
        auto tray = state->platform.create_tray(std::move(spec));
        // A platform that offers a tray but fails to build it makes setup fail, unlike a platform
        // without one, which skips this block.
        if (!tray) return fail(tray_creation_error(tray.error()));
        auto slot = state->tray.lock();
        if (!slot) return fail("Desktop companion tray state is unavailable.");
        // A tray already in the slot is kept, and the new one is destroyed on leaving the block.
        if (!**slot) **slot = std::move(*tray);
    }

    // Comes before the startup sync and the listener, since events to the interface are dropped
    // while no handle is set.
    set_companion_app_handle(state->platform.windows);
    if (state->platform.spawn_startup_continuity_sync) state->platform.spawn_startup_continuity_sync();
    // Only close-to-tray starts the listener here; without it the status stays at its initial
    // "inactive".
    if (settings.close_to_tray) {
        ensure_companion_continuity_listener(*state);
        if (started_in_background) {
            // Returns early when no window exists and then leaves the visible flag alone, which is
            // why the flag is also cleared separately below.
            hide_main_window_to_tray(*state);
            // A login launch opens no window at all: it is hidden from the start.
            if (auto runtime = state->runtime.lock()) (*runtime)->window_visible = false;
        }
    } else if (started_in_background && state->platform.windows && !state->platform.windows->has_window("main")) {
        // A login launch opens no window; without close-to-tray the program is not a
        // tray companion, so its window is shown.
        (void)state->platform.windows->show_window("main");
    }
    // Needed even after the calls above: the visible flag may have changed after their last
    // refresh, and with close-to-tray off they may not have refreshed at all.
    refresh_background_companion_tray(*state);
    return {};
}

// Returns a copy, so callers can go on to database or desktop calls without holding the runtime
// lock.
Result<BackgroundCompanionSettings> snapshot_background_companion_settings(BackgroundCompanionState& state) {
    auto runtime = state.runtime.lock();
    if (!runtime) return fail(std::string(kCompanionStateUnavailable));
    return (*runtime)->settings;
}

// Both texts change under one lock, so a reader cannot pair a new status with an old detail. If
// the runtime is unavailable the update is dropped. The tray is not redrawn here; callers refresh
// it afterwards.
void set_continuity_listener_status(BackgroundCompanionState& state, std::string status, std::string detail) {
    if (auto runtime = state.runtime.lock()) {
        (*runtime)->listener_status = std::move(status);
        (*runtime)->listener_detail = std::move(detail);
    }
}

// Must be called without the runtime or tray lock held, as it takes both in turn.
void refresh_background_companion_tray(BackgroundCompanionState& state) {
    // Without a tray (the browser shell) nothing shows the text, which costs a
    // database connection to build.
    if (auto tray = state.tray.lock(); !tray || !**tray) return;
    BackgroundCompanionSettings settings;
    std::string listener_status;
    bool window_visible = true;
    {
        // The values are copied in this block so that the lock is gone before the database and
        // scheduler are asked for their parts of the text.
        auto runtime = state.runtime.lock();
        if (!runtime) return;
        settings = (*runtime)->settings;
        listener_status = (*runtime)->listener_status;
        window_visible = (*runtime)->window_visible;
    }
    std::string text = background_tray_status_text(settings.close_to_tray, window_visible, listener_status,
                                                   trusted_device_count_for_tray(state), scheduler_text(state));
    // Locked afresh because the first lock ended with its if statement, and the tray may have
    // changed while the text was built.
    auto tray = state.tray.lock();
    if (!tray || !**tray) return;
    (**tray)->set_item_text(std::string(kTrayStatusItem), "Status: " + text);
    (**tray)->set_item_enabled(std::string(kTrayHideItem), settings.close_to_tray && window_visible);
    (**tray)->set_tooltip("ORVEL OS | " + text);
}

void ensure_companion_continuity_listener(BackgroundCompanionState& state) {
    // Held until the function returns, so two callers cannot start the listener at once; the
    // second waits and then sees the first one's status. The runtime and tray locks are taken
    // inside this one, so code holding either must not call in here.
    auto listener = state.listener_lock.lock();
    if (!listener) {
        set_continuity_listener_status(state, "error", "Continuity listener coordination is unavailable.");
        refresh_background_companion_tray(state);
        return;
    }
    // Only "ready" ends the call early. After "local-only" or "error" the next call tries again,
    // for example when the settings are saved with close-to-tray on.
    if (auto runtime = state.runtime.lock(); runtime && (*runtime)->listener_status == "ready") return;

    // A missing callback is treated like a failed start. The error's own wording is not shown; the
    // fixed detail below takes its place.
    Result<ContinuityTransportState> started = state.platform.start_continuity_listener
                                                   ? state.platform.start_continuity_listener()
                                                   : Result<ContinuityTransportState>(fail("no listener"));
    std::string status;
    std::string detail;
    if (!started) {
        status = "error";
        detail = "Continuity could not start. Open Sync for repair details.";
    } else if (started->phone_ready) {
        status = "ready";
        detail = "Authenticated continuity transport is ready for trusted devices.";
    } else {
        status = "local-only";
        // A repair hint from the transport wins over the two general texts. Without one, a
        // loopback bind host means that only this computer can connect, while another host means
        // listening without a transport fit for a phone.
        if (started->repair) detail = *started->repair;
        else if (started->bind_host == "127.0.0.1" || started->bind_host == "::1")
            detail = "Continuity is active on this computer only; configure an approved private HTTPS transport for phone access.";
        else
            detail = "Continuity is listening, but no phone-ready private HTTPS transport is available.";
    }
    set_continuity_listener_status(state, status, detail);

    // Works on the stored row rather than the runtime copy, so the other settings are saved back
    // as the database has them. If the database cannot be opened, the status set above still
    // stands.
    if (auto db = open_workspace_db(state.workspace_root)) {
        if (auto settings = read_background_companion_settings(*db, state.device_id)) {
            // Only "error" leaves a last error; reaching "ready" or "local-only" clears an earlier
            // one.
            settings->last_error = status == "error" ? std::optional<std::string>(detail) : std::nullopt;
            settings->updated_at = now_rfc3339_utc();
            (void)save_background_companion_settings(*db, *settings);
            if (auto runtime = state.runtime.lock()) (*runtime)->settings = *settings;
        }
    }
    // Runs after the status and settings are in the runtime copy, which is where the tray text
    // comes from.
    refresh_background_companion_tray(state);
}

// Without a window "main" the visible flag is left alone, so it is not set for a window that could
// not be shown.
void show_main_window(BackgroundCompanionState& state) {
    auto& windows = state.platform.windows;
    if (!windows || !windows->has_window("main")) return;
    (void)windows->show_window("main");
    // The lock taken in this condition ends with the statement, before the refresh takes the
    // runtime lock again. The same holds for the hide function below.
    if (auto runtime = state.runtime.lock()) (*runtime)->window_visible = true;
    refresh_background_companion_tray(state);
}

void hide_main_window_to_tray(BackgroundCompanionState& state) {
    auto& windows = state.platform.windows;
    if (!windows || !windows->has_window("main")) return;
    (void)windows->hide_window("main");
    if (auto runtime = state.runtime.lock()) (*runtime)->window_visible = false;
    refresh_background_companion_tray(state);
}

// Answers false only before setup or after the state is gone, leaving the close to the shell.
bool handle_main_window_close_request() {
    auto state = registered_background_companion();
    if (!state) return false;
    // Started before the choice below, so both hiding and quitting are preceded by the sync.
    if (state->platform.spawn_close_continuity_sync) state->platform.spawn_close_continuity_sync();
    auto settings = snapshot_background_companion_settings(*state);
    // Settings that cannot be read lead to quitting, not hiding, and so does a quit already under
    // way.
    if (settings && settings->close_to_tray && !state->quitting.load()) {
        hide_main_window_to_tray(*state);
        return true;
    }
    quit_program(*state);
    return true;
}

void handle_tray_menu_event(const std::string& item_id) {
    auto state = registered_background_companion();
    if (!state) return;
    if (item_id == kTrayShowItem) {
        show_main_window(*state);
    } else if (item_id == kTrayHideItem) {
        auto settings = snapshot_background_companion_settings(*state);
        // Checked again although the menu item is disabled without close-to-tray, because the item
        // shows the state of the last refresh and a click may come after a change.
        if (settings && settings->close_to_tray) hide_main_window_to_tray(*state);
    } else if (item_id == kTrayQuitItem) {
        quit_program(*state);
    }
}

void show_main_window_on_second_launch(platform::Shell& shell, const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (argument == kBackgroundArgument) return;
    // Going through the state keeps the visible flag and tray text in step with the window; the
    // plain shell call serves only when no state is registered.
    if (auto state = registered_background_companion()) return show_main_window(*state);
    (void)shell.show_window("main");
}

Result<nlohmann::ordered_json> read_background_companion_status(BackgroundCompanionState& state) {
    // The value is not used; the call stops early when the runtime is unavailable, before the
    // database and the login entry are queried.
    TRY(snapshot_background_companion_settings(state));
    BackgroundCompanionStatusInputs inputs;
    // Held during the account reads below. If a step here fails, the counts and activity keep
    // their defaults and the status is still answered.
    if (auto transition = lock_account_authority_for_reading()) {
        if (auto db = open_workspace_db(state.workspace_root)) {
            auto authority = read_current_account_authority(*db);
            if (authority && *authority) {
                const auto& account_ref = (*authority)->active_account_ref;
                auto counts = read_continuity_activity_counts(*db, account_ref);
                auto activity = read_background_account_activity(*db, account_ref, state.device_id);
                // Counts and activity are taken over together, and only if the account is still
                // the one they were read for, so the answer does not mix two accounts.
                if (activity && require_unchanged_account_authority(*db, **authority)) {
                    inputs.counts = std::move(counts);
                    inputs.activity = std::move(*activity);
                }
            }
        }
    }
    // A missing facility or a failed query leaves this value empty, which is reported as
    // "unavailable" rather than as switched off.
    if (state.platform.login_launch) {
        if (auto registered_entry = state.platform.login_launch->is_registered())
            inputs.login_launch_registered = *registered_entry;
    }
    {
        auto runtime = state.runtime.lock();
        if (!runtime) return fail(std::string(kCompanionStateUnavailable));
        inputs.settings = (*runtime)->settings;
        inputs.listener_status = (*runtime)->listener_status;
        inputs.listener_detail = (*runtime)->listener_detail;
        inputs.window_visible = (*runtime)->window_visible;
        inputs.started_in_background = (*runtime)->started_in_background;
    }
    // Asked after the block above has released the runtime lock, so the callback does not run
    // under it.
    inputs.scheduler_status = scheduler_text(state);
    return build_background_companion_status(inputs);
}

Result<nlohmann::ordered_json> update_background_companion_settings(BackgroundCompanionState& state,
                                                                    const UpdateBackgroundCompanionSettingsInput& input) {
    auto snapshot = TRY(snapshot_background_companion_settings(state));
    // Empty means unknown: no login facility, or a failed query. The value is kept for undoing the
    // change later.
    std::optional<bool> registered_before;
    if (state.platform.login_launch) {
        if (auto queried = state.platform.login_launch->is_registered()) registered_before = *queried;
        // An unknown state differs from both wishes, so the call is made anyway. With a known true
        // and a wish of true nothing is called; with an unknown state and a wish of false
        // disable() runs.
        if (registered_before != std::optional<bool>(input.launch_at_login)) {
            if (input.launch_at_login) {
                if (!state.platform.login_launch->enable())
                    return fail(platform::on_this_platform("Windows login launch could not be enabled."));
            } else if (!state.platform.login_launch->disable()) {
                return fail(platform::on_this_platform("Windows login launch could not be disabled."));
            }
        }
    } else if (input.launch_at_login) {
        // Without the facility only the wish to switch it on fails; saving the other settings with
        // it off goes through.
        return fail(platform::on_this_platform("Windows login launch could not be enabled."));
    }

    // Starts from the current settings so that fields outside the input, such as the device id and
    // start count, survive the save.
    auto updated = snapshot;
    updated.close_to_tray = input.close_to_tray;
    updated.launch_at_login_desired = input.launch_at_login;
    updated.notifications_enabled = input.notifications_enabled;
    updated.last_error.reset();
    updated.updated_at = now_rfc3339_utc();

    // Undoes the login entry when the database step fails. If it was false before and the input
    // asked for true, this calls disable(). An unknown or unchanged earlier state is left alone.
    // login_launch cannot be null past the check, since registered_before is only filled through
    // it.
    auto put_registration_back = [&] {
        if (!registered_before || *registered_before == input.launch_at_login) return;
        (void)(*registered_before ? state.platform.login_launch->enable() : state.platform.login_launch->disable());
    };
    auto db = open_workspace_db(state.workspace_root);
    if (!db) {
        put_registration_back();
        return fail(db.error());
    }
    // The runtime copy is changed only after this succeeds, so a failed save leaves the old
    // settings in force.
    if (!save_background_companion_settings(*db, updated)) {
        put_registration_back();
        return fail("Unable to save desktop companion settings.");
    }
    {
        // Kept in its own block because the listener start and the refresh below take the same
        // lock.
        auto runtime = state.runtime.lock();
        if (!runtime) return fail(std::string(kCompanionStateUnavailable));
        (*runtime)->settings = updated;
    }
    // Switching close-to-tray on may start the listener; switching it off does not stop one that
    // is running.
    if (updated.close_to_tray) ensure_companion_continuity_listener(state);
    // Not redundant: the call above returns without a refresh when the listener is already
    // "ready", and is skipped when close-to-tray is off.
    refresh_background_companion_tray(state);
    return read_background_companion_status(state);
}

void reset_background_companion_for_tests() {
    {
        std::lock_guard lock(registered_mutex);
        // Forgets only the pointer; a state still held by a StateRegistry lives on, and setup on
        // that registry would still do nothing.
        registered.reset();
    }
    reset_companion_events_for_tests();
}

}  // namespace orvel
