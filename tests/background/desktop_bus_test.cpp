// Notifications and the file manager's ShowItems against python3-dbusmock on a
// private session bus.
#include <gtest/gtest.h>

#include <thread>

#include "background/background_test_support.h"
#include "background/companion_notifications.h"
#include "background/private_session_bus.h"
#include "fixtures/wait_until.h"
#include "platform/desktop/desktop_notifier.h"
#include "platform/desktop/desktop_opener.h"

namespace orvel {
namespace {

using namespace testing;

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// The bus and its two mock services are shared by the whole suite, so recorded calls outlive a
// single test unless they are cleared.
struct DesktopBus : ::testing::Test {
    static inline PrivateSessionBus* bus = nullptr;
    static void SetUpTestSuite() {
        bus = new PrivateSessionBus();
        ASSERT_TRUE(bus->ready());
        // start_mock returns only once the name is owned or the wait has run out, so later calls
        // find the service in place.
        ASSERT_TRUE(bus->start_mock({"--template", "notification_daemon"}, kNotifications));
        ASSERT_TRUE(bus->start_mock({"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1"},
                                    "org.freedesktop.FileManager1"));
        // The mock knows no ShowItems until it is added. The input signature "ass" is an array of
        // strings followed by one string; the two empty strings mean no return value and no code
        // to run, so the call is merely logged.
        GVariant* added = bus->call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.DBus.Mock", "AddMethod",
                                    g_variant_new("(sssss)", "org.freedesktop.FileManager1", "ShowItems", "ass", "", ""));
        ASSERT_NE(added, nullptr);
        g_variant_unref(added);
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }
    void SetUp() override {
        // The notifier and the opener use the process's shared connection, while
        // PrivateSessionBus::call opens its own. If the shared one led to another bus, the mocks
        // would record nothing and the assertions would fail for the wrong reason.
        if (!bus->is_process_session_bus())
            GTEST_SKIP() << "this process used another session bus first; run the case on its own (as CTest does)";
        // Clears the log of the notification mock only; the file manager's log is left as it is.
        if (auto* reply = bus->call(kNotifications, kNotificationsPath, "org.freedesktop.DBus.Mock", "ClearCalls", nullptr))
            g_variant_unref(reply);
    }

    // (summary, body) of every Notify call so far.
    std::vector<std::pair<std::string, std::string>> notifications() {
        std::vector<std::pair<std::string, std::string>> out;
        // calls() hands over a reference with each argument list, so the unref at the end of the
        // loop also has to run for methods other than Notify.
        for (auto& [method, args] : bus->calls(kNotifications, kNotificationsPath)) {
            if (method == "Notify") {
                // The mock logs arguments as an array of variants, so each one is taken out and
                // then unboxed. The string is copied before the unrefs because its characters
                // belong to the variant.
                auto text = [&](gsize index) {
                    GVariant* boxed = g_variant_get_child_value(args, index);
                    GVariant* value = g_variant_get_variant(boxed);
                    std::string s = g_variant_get_string(value, nullptr);
                    g_variant_unref(value);
                    g_variant_unref(boxed);
                    return s;
                };
                // Notify takes the application name, the replaced id and the icon first, which
                // puts the summary at index 3 and the body at 4.
                out.emplace_back(text(3), text(4));
            }
            g_variant_unref(args);
        }
        return out;
    }
};

TEST_F(DesktopBus, NotificationBodyIsEscapedForTheMarkupServer) {
    auto notifier = platform::make_libnotify_notifier();
    ASSERT_TRUE(notifier->show("ORVEL OS - new message (conversation 0123abcd)",
                               "<a href=\"https://evil.example\">click</a> & <img src=x>"));
    // Read without waiting, so show() must have delivered the call by the time it returns.
    auto shown = notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "ORVEL OS - new message (conversation 0123abcd)");
    // Angle brackets, quotes and the ampersand arrive as entities, so a server that renders markup
    // displays the tags as plain text.
    EXPECT_EQ(shown[0].second, "&lt;a href=&quot;https://evil.example&quot;&gt;click&lt;/a&gt; &amp; &lt;img src=x&gt;");
}

TEST_F(DesktopBus, ThreePushesGiveThreeNotificationsAndOneEvent) {
    CompanionReset reset;
    CompanionWorkspace workspace;
    workspace.sign_in(7);
    FakeDesktop desktop;
    StateRegistry states;
    auto platform = desktop.platform();
    // Only the notifier is real here: notifications travel over the bus, while window events stay
    // in the fake desktop, where they can be counted.
    platform.notifier = platform::make_libnotify_notifier();
    ASSERT_TRUE(setup_background_companion_with(states, std::move(platform), workspace.root(), "device-1"));
    auto state = states.find<BackgroundCompanionState>();
    // Notifications are switched on and the window is marked hidden directly in the runtime. The
    // lock is held only inside this block and is released before the pushes are handled.
    if (auto runtime = state->runtime.lock()) {
        (*runtime)->settings.notifications_enabled = true;
        (*runtime)->window_visible = false;
    }
    auto authority = read_current_account_authority(workspace.db()).value().value();
    // A debounce the three pushes fall inside of even on a loaded machine.
    set_messages_updated_delay_for_testing(std::chrono::seconds(1));

    // Every push is a batch of one with its own event id, so the three are distinct events in the
    // same conversation.
    for (int push = 0; push < 3; ++push) {
        InboundContinuityEvent event{"event-" + std::to_string(push), "account.7", false,
                                     {{"domain", "conversations.messages"},
                                      {"eventType", "message.created"},
                                      {"data", {{"conversationId", "conversation-1"}, {"text", "<b>Hi</b> & bye"}}}}};
        handle_trusted_inbound_events(workspace.db(), authority, {event}, {event.event_id});
    }
    // Only the last push's request may emit, so nothing follows the first event.
    EXPECT_TRUE(wait_until([&] { return !desktop.windows->events_seen().empty(); }));
    auto events = desktop.windows->events_seen();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "ombrel://messages-updated");
    // Compared as parsed JSON, so spacing and key order in the payload do not matter.
    EXPECT_EQ(nlohmann::json::parse(events[0].second), (nlohmann::json{{"reason", "continuity-push"}}));

    auto shown = notifications();
    // Notifications are not merged the way window events are: three pushes show three. The title
    // carries a hashed reference in place of the raw conversation id.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].first, "ORVEL OS - new message (" + hashed_display_reference("conversation", "conversation-1") + ")");
    EXPECT_EQ(shown[0].second, "&lt;b&gt;Hi&lt;/b&gt; &amp; bye");
    auto activity = read_background_account_activity(workspace.db(), "account.7", "device-1").value();
    EXPECT_EQ(activity.last_notification_at, activity.last_continuity_signal_at);
    EXPECT_FALSE(activity.last_error);
    EXPECT_EQ(state->runtime.lock().value()->listener_status, "ready");
}

TEST_F(DesktopBus, RevealAsksTheFileManager) {
    auto opener = platform::make_xdg_desktop_opener();
    ASSERT_TRUE(opener->reveal_item("/tmp/some folder/item.txt"));
    // Without this flag the test would pass when ShowItems was never called, since the checks sit
    // inside the loop.
    bool seen = false;
    for (auto& [method, args] : bus->calls("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1")) {
        if (method == "ShowItems") {
            // Argument 0 is the array of addresses. The plain path must have become a file URI,
            // with the space written as %20.
            GVariant* boxed = g_variant_get_child_value(args, 0);
            GVariant* uris = g_variant_get_variant(boxed);
            ASSERT_EQ(g_variant_n_children(uris), 1u);
            GVariant* uri = g_variant_get_child_value(uris, 0);
            EXPECT_STREQ(g_variant_get_string(uri, nullptr), "file:///tmp/some%20folder/item.txt");
            g_variant_unref(uri);
            g_variant_unref(uris);
            g_variant_unref(boxed);
            seen = true;
        }
        g_variant_unref(args);
    }
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace orvel
