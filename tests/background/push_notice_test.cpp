// The device server's notice of an accepted push reaches the companion on a
// thread of its own, with a connection of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "background/background_test_support.h"
#include "background/companion_notifications.h"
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

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (status() != "ready" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status(), "ready");
    EXPECT_EQ(state->runtime.lock().value()->listener_detail,
              "Authenticated continuity transport accepted a trusted inbound event.");
    // The thread records the signal after the status; let it finish before the workspace goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace orvel
