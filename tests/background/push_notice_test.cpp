// The device server's notice of an accepted push reaches the companion on a
// thread of its own, with a connection of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "background/background_test_support.h"
#include "background/companion_notifications.h"
#include "core/worker_threads.h"
#include "fixtures/wait_until.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {
namespace {

using namespace testing;

TEST(CompanionPushNotice, AnAcceptedMessageMarksTheListenerReadyOffTheCallersThread) {
    CompanionReset reset;
    CompanionWorkspace workspace;
    workspace.sign_in(7);
    FakeDesktop desktop;
    StateRegistry states;
    ASSERT_TRUE(setup_background_companion_with(states, desktop.platform(), workspace.root(), "device-1"));
    auto state = states.find<BackgroundCompanionState>();
    const auto authority = read_current_account_authority(workspace.db()).value().value();
    auto status = [&] { return state->runtime.lock().value()->listener_status; };
    ASSERT_NE(status(), "ready");

    ContinuityEventEnvelope accepted;
    accepted.event_id = "event-1";
    accepted.origin.account_ref = "account.7";
    accepted.payload = {"conversations.messages", "message.created", "message-1",
                        {{"conversationId", "conversation-1"}, {"text", "hi"}}};
    ContinuityEventEnvelope refused = accepted;
    refused.event_id = "event-2";
    notify_continuity_push_accepted({workspace.root(), authority, {accepted, refused}, {"event-1"}});

    EXPECT_TRUE(testing::wait_until([&] { return status() == "ready"; }));
    EXPECT_EQ(status(), "ready");
    EXPECT_EQ(state->runtime.lock().value()->listener_detail,
              "Authenticated continuity transport accepted a trusted inbound event.");
    // The thread records the signal after the status; it ends before the workspace goes.
    EXPECT_TRUE(testing::wait_until([] {
        const auto names = running_thread_names_for_testing();
        return std::ranges::count(names, std::string("ombrel-push-notify")) == 0;
    }));
}

}  // namespace
}  // namespace orvel
