// Messages through the orvel-os executable in its browser shell, signed in, with a
// phone paired over the LAN proxy: the conversation it pushes shows in the
// conversation view, and replies queued through the app (one of 4 KiB) are pulled,
// verified by the phone and acknowledged, after which their outbox items read delivered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"

namespace orvel {
namespace {

using testing::BrowserShellApp;

constexpr std::string_view kMessagesHandle = "messages@example.test";
constexpr std::string_view kMessagesPassword = "pw messages-shell 5Rk";
constexpr std::string_view kConversationId = "conversation.phone.shell";

TEST(OmbrelMessagesBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    testing::rerun_with_lan_tls("MessagesThroughTheApp.*");
}

class MessagesThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({45, std::string(kMessagesHandle), std::string(kMessagesPassword), "messages"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        testing::add_lan_phone_environment(environment_, fake_.path());
    }

    // The status of the outbox item of `event_id` in the conversation view.
    static std::string outbox_status(const BrowserShellApp& app, const std::string& event_id) {
        const auto view = app.call({{"cmd", "read_ombrel_messages_conversation"}, {"args", {{"conversationId", kConversationId}}}});
        if (view["ok"] != true) return view.dump();
        for (const auto& item : view["value"]["outbox"])
            if (item["event"]["eventId"] == event_id) return item["status"].get<std::string>();
        return "missing among " + view["value"]["outbox"].dump();
    }

    testing::TempFolder root_{"ombrel-messages-shell"};
    testing::TempFolder fake_{"ombrel-messages-tailscale"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

TEST_F(MessagesThroughTheApp, APushedConversationIsShownAndRepliesAreDelivered) {
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kMessagesHandle, kMessagesPassword))
        FAIL() << refused->dump() << app.standard_error();
    testing::LanPhone phone("account.45", "device.phone.messages");
    if (auto refused = phone.pair(app)) FAIL() << *refused << app.standard_error();

    const nlohmann::json events = {
        {{"entityId", kConversationId},
         {"domain", "conversations.messages"},
         {"eventType", "conversation.upserted"},
         {"data", {{"conversationId", kConversationId}, {"participantIds", {phone.device_id()}}}}},
        {{"entityId", "message.phone.shell"},
         {"domain", "conversations.messages"},
         {"eventType", "message.created"},
         {"data",
          {{"conversationId", kConversationId}, {"messageId", "message.phone.shell"}, {"text", "Are you there?"},
           {"role", "user"}}}},
    };
    const auto pushed = phone.push("push.conversation", events);
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump();
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 2u) << pushed.body.dump();

    const auto view = app.call({{"cmd", "read_ombrel_messages_conversation"}, {"args", {{"conversationId", kConversationId}}}});
    ASSERT_EQ(view["ok"], true) << view.dump();
    ASSERT_EQ(view["value"]["messages"].size(), 1u) << view.dump();
    EXPECT_EQ(view["value"]["messages"][0]["messageId"], "message.phone.shell");
    EXPECT_EQ(view["value"]["messages"][0]["text"], "Are you there?");
    EXPECT_EQ(view["value"]["summary"]["streamId"], phone.stream());

    for (const auto& [key, text] : {std::pair<std::string, std::string>{"key.short", "Yes, here."},
                                    {"key.long", std::string(4096, 'r')}}) {
        SCOPED_TRACE(key);
        const auto queued = app.call({{"cmd", "queue_ombrel_messages_outbound"},
                                      {"args",
                                       {{"input",
                                         {{"conversationId", kConversationId},
                                          {"streamId", phone.stream()},
                                          {"text", text},
                                          {"idempotencyKey", key},
                                          {"format", "plain"}}}}}});
        ASSERT_EQ(queued["ok"], true) << queued.dump();
        const auto event_id = queued["value"]["event"]["eventId"].get<std::string>();
        EXPECT_EQ(queued["value"]["status"], "queued");
        EXPECT_EQ(outbox_status(app, event_id), "queued");

        const auto served = phone.pull_until(event_id);
        ASSERT_TRUE(served.is_object()) << "the reply was never served";
        EXPECT_EQ(served["payload"]["data"]["text"], text);
        EXPECT_EQ(served["payload"]["data"]["conversationId"], kConversationId);
        EXPECT_TRUE(phone.verifies(served)) << served.dump();
        EXPECT_EQ(outbox_status(app, event_id), "delivered");
    }
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

}  // namespace
}  // namespace orvel
