/*
 * Checks the companion's status values, settings command, tray items and close handling over fakes
 * and a throw-away database. The first three tests call plain functions with fixed values. The
 * others use a fixture whose set_up() must run before a command or tray event, since it creates
 * the state these work on. Settings go in through the update command and are checked through the
 * status reply, the stored row or the fakes.
 */
#include <gtest/gtest.h>

#include "background/background_companion_status.h"
#include "background/background_test_support.h"
#include "commands/background/background_commands.h"
#include "commands/fake_command_shell.h"
#include "core/sha256.h"

namespace orvel {
namespace {

using namespace testing;

TEST(CompanionStatus, LoginLaunchStateTable) {
    struct Case {
        bool desired;
        std::optional<bool> registered;
        std::optional<bool> enabled;
        std::string_view state;
    };
    // An empty registered value means the system gave no answer, and the state is then
    // "unavailable" whatever the user wants. Otherwise wish and registration are compared: wanted
    // but not registered is "registration-missing", registered but not wanted is
    // "enabled-outside-orvel".
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, "unavailable"}, {false, std::nullopt, std::nullopt, "unavailable"},
        {true, true, true, "enabled"},                    {true, false, false, "registration-missing"},
        {false, true, true, "enabled-outside-orvel"},     {false, false, false, "disabled"},
    };
    for (const auto& c : cases) {
        auto state = login_launch_state(c.desired, c.registered);
        EXPECT_EQ(state.enabled, c.enabled) << c.state;
        EXPECT_EQ(state.state, c.state);
    }
}

TEST(CompanionStatus, ModeAndTrayTexts) {
    // With close-to-tray off the mode is "foreground-only" even for a window that is not visible;
    // visibility matters once it is on.
    EXPECT_EQ(background_process_mode(false, false), "foreground-only");
    EXPECT_EQ(background_process_mode(true, true), "foreground-companion");
    EXPECT_EQ(background_process_mode(true, false), "background-companion");
    // The device part has three forms: 0 gives "no trusted devices", 1 the singular and 2 the
    // plural. The scheduler text is appended as it is.
    EXPECT_EQ(background_tray_status_text(false, true, "inactive", 0, "scheduler inactive"),
              "foreground only | continuity inactive | no trusted devices | scheduler inactive");
    EXPECT_EQ(background_tray_status_text(true, true, "ready", 1, "s"), "foreground companion | continuity ready | 1 trusted device | s");
    EXPECT_EQ(background_tray_status_text(true, false, "local-only", 2, "s"),
              "background companion | continuity local-only | 2 trusted devices | s");
}

// The scope must be the same on each call, so it can identify the installation, and must not show
// the raw device id.
TEST(CompanionStatus, DeviceScopeShowsTwelveDigitsOfTheHash) {
    auto scope = background_device_scope("orvel-os-desktop");
    EXPECT_EQ(scope, "this-installation-" + sha256_hex("orvel-os-desktop").substr(0, 12));
    EXPECT_EQ(scope, background_device_scope("orvel-os-desktop"));
    EXPECT_EQ(scope.find("orvel-os-desktop"), std::string::npos);
}

// A companion set up over fakes, with its commands reached through the dispatcher.
struct CompanionFixture : ::testing::Test {
    // Members are destroyed in reverse order, so this first one resets the process-wide values
    // after the harness, the fakes and the workspace are gone.
    CompanionReset reset;
    CompanionWorkspace workspace;
    FakeDesktop desktop;
    CommandHarness harness;

    void set_up(std::vector<std::string> arguments = {}) {
        // Must come before desktop.platform(), which copies the arguments.
        desktop.arguments = std::move(arguments);
        auto setup = setup_background_companion_with(harness.states, desktop.platform(), workspace.root(), "device-1");
        // A failed assertion leaves this function but not the test that called it.
        ASSERT_TRUE(setup) << setup.error();
    }
    nlohmann::json status() {
        auto reply = harness.call("read_background_companion_status");
        EXPECT_FALSE(reply.is_error) << reply.json;
        return nlohmann::json::parse(reply.json);
    }
    // The input is pasted in as raw JSON, so a test can send arrays, missing keys or wrong types.
    CommandReply update(std::string input) {
        return harness.call("update_background_companion_settings", "{\"input\":" + input + "}");
    }
    // Throws when the value is null, so it suits keys that hold text.
    std::string status_value(const char* key) { return status()[key].get<std::string>(); }
    // Null until set_up() has run.
    std::shared_ptr<BackgroundCompanionState> state() { return harness.states.find<BackgroundCompanionState>(); }
};

TEST_F(CompanionFixture, FirstStatusHasEveryKeyInOrder) {
    set_up();
    auto reply = harness.call("read_background_companion_status");
    ASSERT_FALSE(reply.is_error) << reply.json;
    // An ordered parse is needed, since the plain json type sorts its keys and would hide a
    // changed order.
    auto ordered = nlohmann::ordered_json::parse(reply.json);
    std::vector<std::string> keys;
    for (auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "installedRuntime", "deviceScope", "closeToTray", "launchAtLoginDesired", "launchAtLoginEnabled",
                        "launchAtLoginState", "notificationsEnabled", "windowVisible", "processMode", "trayStatus",
                        "listenerStatus", "listenerDetail", "trustedDeviceCount", "pendingOutboundCount",
                        "lastContinuityEventAt", "lastContinuitySignalAt", "lastNotificationAt", "startCount",
                        "startedInBackground", "lastError", "updatedAt"}));
    EXPECT_EQ(ordered["processMode"], "foreground-only");
    EXPECT_EQ(ordered["launchAtLoginState"], "disabled");
    EXPECT_EQ(ordered["listenerStatus"], "inactive");
    EXPECT_EQ(ordered["trayStatus"], "foreground only | continuity inactive | no trusted devices | scheduler inactive");
    EXPECT_EQ(ordered["startCount"], 1);
    EXPECT_EQ(ordered["trustedDeviceCount"], 0);
    EXPECT_TRUE(ordered["lastNotificationAt"].is_null());
    EXPECT_EQ(ordered["startedInBackground"], false);
    // The tray starts with its fixed texts, the Hide item off.
    ASSERT_EQ(desktop.tray_specs.size(), 1u);
    EXPECT_EQ(desktop.tray_specs[0].id, "orvel-background-companion");
    EXPECT_FALSE(desktop.tray_specs[0].items[2].enabled);
    // The tooltip is the tray status text with the program name in front.
    EXPECT_EQ(desktop.tray->tooltip, "ORVEL OS | foreground only | continuity inactive | no trusted devices | scheduler inactive");
}

TEST_F(CompanionFixture, SettingsInputIsStrict) {
    set_up();
    // An unknown key is ignored, while each of the three known ones is required and must be a
    // boolean.
    EXPECT_FALSE(update(R"({"closeToTray": true, "launchAtLogin": false, "notificationsEnabled": true, "extra": 1})").is_error);
    auto missing = update(R"({"closeToTray": true, "notificationsEnabled": true})");
    ASSERT_TRUE(missing.is_error);
    EXPECT_NE(rejection_text(missing).find("launchAtLogin"), std::string::npos) << rejection_text(missing);
    auto wrong = update(R"({"closeToTray": true, "launchAtLogin": "yes", "notificationsEnabled": true})");
    ASSERT_TRUE(wrong.is_error);
    EXPECT_NE(rejection_text(wrong).find("invalid type"), std::string::npos) << rejection_text(wrong);
    // An array is also accepted, read by position, but it must hold all three values.
    EXPECT_FALSE(update("[false, false, false]").is_error);
    EXPECT_TRUE(update("[false, false]").is_error);
}

TEST_F(CompanionFixture, UpdateSavesFlagsMatchesTheRegistrationAndClearsTheError) {
    set_up();
    ASSERT_TRUE(workspace.db().execute("UPDATE desktop_background_companion SET last_error = 'old'"));
    // The old error goes into the row and into the copy in memory, so that neither can bring it
    // back after the update. The lock taken here ends with this statement, before the command
    // runs.
    if (auto runtime = state()->runtime.lock()) (*runtime)->settings.last_error = "old";
    auto reply = update(R"({"closeToTray": true, "launchAtLogin": true, "notificationsEnabled": true})");
    ASSERT_FALSE(reply.is_error) << reply.json;
    auto status = nlohmann::json::parse(reply.json);
    EXPECT_EQ(status["launchAtLoginState"], "enabled");
    EXPECT_EQ(status["processMode"], "foreground-companion");
    // The listener was "inactive" at first start; after this update it shows the loopback state
    // the fake returned.
    EXPECT_EQ(status["listenerStatus"], "local-only");
    EXPECT_EQ(status["listenerDetail"],
              "Continuity is active on this computer only; configure an approved private HTTPS transport for phone access.");
    EXPECT_TRUE(status["lastError"].is_null());
    // One call, for the step from not registered to registered.
    EXPECT_EQ(desktop.login->changes, 1);
    EXPECT_TRUE(desktop.tray->enabled_items["orvel-tray-hide"]);
    // Reads the row through the database, which shows that the flags were saved and not just held
    // in memory.
    auto stored = read_background_companion_settings(workspace.db(), "device-1").value();
    EXPECT_TRUE(stored.close_to_tray && stored.launch_at_login_desired && stored.notifications_enabled);

    // The same launchAtLogin again: no registration call.
    ASSERT_FALSE(update(R"({"closeToTray": true, "launchAtLogin": true, "notificationsEnabled": false})").is_error);
    EXPECT_EQ(desktop.login->changes, 1);

    // Registered by an outside tool while not desired.
    ASSERT_FALSE(update(R"({"closeToTray": true, "launchAtLogin": false, "notificationsEnabled": false})").is_error);
    // Set on the fake directly, past the companion. The next status still sees it, because the
    // registration is queried again for each status.
    desktop.login->registered = true;
    EXPECT_EQ(status_value("launchAtLoginState"), "enabled-outside-orvel");
}

TEST_F(CompanionFixture, RefusedRegistrationChangesNothingAndAFailedQueryIsUnavailable) {
    set_up();
    desktop.login->change_fails = true;
    auto refused = update(R"({"closeToTray": true, "launchAtLogin": true, "notificationsEnabled": true})");
    EXPECT_EQ(rejection_text(refused), "Login launch could not be enabled.");
    // The registration is tried before the save, so its refusal also keeps closeToTray from being
    // stored.
    EXPECT_FALSE(read_background_companion_settings(workspace.db(), "device-1").value().close_to_tray);
    desktop.login->query_fails = true;
    auto current = status();
    EXPECT_EQ(current["launchAtLoginState"], "unavailable");
    // Null and not false, as a failed query says nothing about the registration.
    EXPECT_TRUE(current["launchAtLoginEnabled"].is_null());
}

TEST_F(CompanionFixture, AFailedSaveRollsTheRegistrationBack) {
    set_up();
    // Without its table the save must fail, and it does so after the login launch was already
    // enabled.
    ASSERT_TRUE(workspace.db().execute("DROP TABLE desktop_background_companion"));
    auto reply = update(R"({"closeToTray": false, "launchAtLogin": true, "notificationsEnabled": false})");
    EXPECT_EQ(rejection_text(reply), "Unable to save desktop companion settings.");
    EXPECT_FALSE(desktop.login->registered);
    // The two changes are the enable and the disable that takes it back.
    EXPECT_EQ(desktop.login->changes, 2);
}

TEST_F(CompanionFixture, CloseToTrayHidesAndQuitEnds) {
    set_up();
    // Off: a close request ends the program.
    EXPECT_TRUE(handle_main_window_close_request());
    EXPECT_EQ(desktop.windows->quit_requests, 1);
    // With close-to-tray off the Hide item has no effect, as the next check shows.
    handle_tray_menu_event("orvel-tray-hide");
    EXPECT_TRUE(desktop.windows->windows["main"]);

    // The close above set this flag, and the fake's quit ends nothing, so it must be cleared by
    // hand. Otherwise the next close would count as part of quitting and not hide the window.
    state()->quitting.store(false);
    ASSERT_FALSE(update(R"({"closeToTray": true, "launchAtLogin": false, "notificationsEnabled": false})").is_error);
    // The handler returns true for a hide as well as for a quit, so the quit count and the
    // window's state tell the two apart.
    EXPECT_TRUE(handle_main_window_close_request());
    EXPECT_EQ(desktop.windows->quit_requests, 1);
    EXPECT_FALSE(desktop.windows->windows["main"]);
    auto current = status();
    EXPECT_EQ(current["windowVisible"], false);
    EXPECT_EQ(current["processMode"], "background-companion");
    // rfind with position 0 is a prefix test: it gives 0 only if the text starts with these words.
    EXPECT_EQ(current["trayStatus"].get<std::string>().rfind("background companion", 0), 0u);
    EXPECT_FALSE(desktop.tray->enabled_items["orvel-tray-hide"]);

    handle_tray_menu_event("orvel-tray-show");
    EXPECT_TRUE(desktop.windows->windows["main"]);
    // The status item does not quit: the count checked below is 2, one from the first close and
    // one from the Quit item.
    handle_tray_menu_event("orvel-tray-status");
    handle_tray_menu_event("orvel-tray-quit");
    EXPECT_EQ(desktop.windows->quit_requests, 2);
    // Once quitting, the close request that follows is not turned into a hide.
    EXPECT_TRUE(handle_main_window_close_request());
    EXPECT_TRUE(desktop.windows->windows["main"]);
}

TEST_F(CompanionFixture, BackgroundStartHidesOnlyWithCloseToTray) {
    {
        auto db = open_workspace_db(workspace.root()).value();
        // Makes the row that the UPDATE needs and counts as the first start, so set_up() below
        // brings startCount to 2.
        ASSERT_TRUE(record_background_companion_startup(db, "device-1"));
        ASSERT_TRUE(db.execute("UPDATE desktop_background_companion SET close_to_tray = 1"));
    }
    set_up({"--background"});
    auto current = status();
    EXPECT_EQ(current["startedInBackground"], true);
    EXPECT_EQ(current["windowVisible"], false);
    EXPECT_EQ(current["startCount"], 2);
    // A second setup changes nothing and builds no second tray.
    ASSERT_TRUE(setup_background_companion_with(harness.states, desktop.platform(), workspace.root(), "device-1"));
    EXPECT_EQ(desktop.tray_specs.size(), 1u);
}

TEST_F(CompanionFixture, SecondLaunchWithBackgroundLeavesTheWindow) {
    set_up();
    ASSERT_FALSE(update(R"({"closeToTray": true, "launchAtLogin": false, "notificationsEnabled": false})").is_error);
    hide_main_window_to_tray(*state());
    // An empty shell that satisfies the interface. Its show_window() changes nothing, so the
    // visibility seen below comes from the companion's own window object.
    struct NoShell : platform::Shell {
        int run(platform::ShellCallbacks) override { return 0; }
        void emit(std::string_view, std::string) override {}
        Status show_window(std::string_view) override { return {}; }
        bool has_window(std::string_view) override { return true; }
        Status close_window(std::string_view) override { return {}; }
        void request_exit() override {}
    } shell;
    // The flag marks a launch that should stay out of sight, so the hidden window stays hidden; a
    // launch without it brings the window back.
    show_main_window_on_second_launch(shell, {"--background"});
    EXPECT_FALSE(desktop.windows->windows["main"]);
    show_main_window_on_second_launch(shell, {});
    EXPECT_TRUE(desktop.windows->windows["main"]);
}

TEST_F(CompanionFixture, SignedInStatusCountsTrustedDevices) {
    set_up();
    workspace.sign_in(7);
    // Replaces the table by one with just three columns. Both rows belong to the signed-in account
    // 7, are trusted and not revoked, so both count.
    ASSERT_TRUE(workspace.db().execute(R"sql(
DROP TABLE IF EXISTS ombrel_session_requests;
DROP TABLE IF EXISTS ombrel_device_sessions;
DROP TABLE IF EXISTS ombrel_trusted_devices;
CREATE TABLE ombrel_trusted_devices (owner_account_ref TEXT, state TEXT, revoked_at TEXT);
INSERT INTO ombrel_trusted_devices VALUES ('account.7', 'trusted', NULL), ('account.7', 'trusted', NULL);
)sql"));
    // No new setup is needed after the sign-in, because the status call counts the devices afresh.
    auto current = status();
    EXPECT_EQ(current["trustedDeviceCount"], 2);
    EXPECT_NE(current["trayStatus"].get<std::string>().find("| 2 trusted devices |"), std::string::npos);
}

}  // namespace
}  // namespace orvel
