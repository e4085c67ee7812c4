/*
 * Checks how inbound events turn into notification candidates, how queued transitions enter the
 * refresh payload, and when events reach the window layer. The first two tests feed in event JSON
 * or plain text and compare the resulting item or preview. The later ones use the process-wide
 * queue, delay and window handle, so each starts with a reset. Refresh events come from worker
 * threads after a delay, which is why those tests wait before they read the fake's list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "background/background_test_support.h"
#include "background/companion_notifications.h"
#include "core/worker_threads.h"
#include "fixtures/wait_until.h"

namespace orvel {
namespace {

using namespace testing;

// Builds a complete work event around the body, so a case varies just the body, the authority or
// the work reference.
InboundContinuityEvent overwatch_event(nlohmann::json body, std::string authority = "independent_verifier",
                                       std::string work = "work-1") {
    return {"e", "account.1", false,
            {{"domain", "overwatch.work"},
             {"eventType", "work.event.appended"},
             {"data", {{"workRef", work}, {"authorityKind", authority}, {"body", std::move(body)}}}}};
}

TEST(CompanionCandidates, OverwatchRowsGiveTheirTransitionAndPreview) {
    struct Case {
        nlohmann::json body;
        std::string authority;
        std::optional<std::string> preview;  // nothing: no candidate
    };
    // A verified verdict counts from an independent verifier but not from "self". Free text is
    // trimmed and its inner spaces joined, so " all  good " ends as "Verified done. all good", and
    // text such as "token=abc" is replaced by a notice. A detail that is not a string is dropped
    // while the transition stays. A non-string type, or a cancelled flag given as the string
    // "true", yields no candidate.
    const Case cases[] = {
        {{{"type", "evidence_verdict"}, {"verdict", "verified"}, {"summary", " all  good "}}, "independent_verifier",
         "Verified done. all good"},
        {{{"type", "evidence_verdict"}, {"verdict", "rejected"}}, "independent_verifier", "Verification rejected."},
        {{{"type", "evidence_verdict"}, {"verdict", "verified"}}, "self", std::nullopt},
        {{{"type", "observation_lost"}, {"detail", "gone"}}, "", "Observation lost. gone"},
        {{{"type", "terminal_reported"}, {"summary", "token=abc"}}, "", "Finished. Details hidden."},
        {{{"type", "lifecycle_observed"}, {"state", "cancelled"}}, "", "Finished."},
        {{{"type", "lifecycle_observed"}, {"state", "blocked"}, {"detail", 5}}, "", "Blocked."},
        {{{"type", "lifecycle_observed"}, {"state", "waiting"}, {"detail", "review"}}, "", "Waiting on you. review"},
        {{{"type", "lifecycle_observed"}, {"state", "running"}}, "", std::nullopt},
        {{{"type", "interrupt_acknowledged"}, {"cancelled", true}}, "", "Finished."},
        {{{"type", "interrupt_acknowledged"}, {"cancelled", "true"}}, "", std::nullopt},
        {{{"type", 3}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto candidate = notification_candidate_from_event(overwatch_event(c.body, c.authority));
        // An assertion and not an expectation, because the lines below read both optionals.
        ASSERT_EQ(candidate.has_value(), c.preview.has_value()) << c.body.dump();
        if (!candidate) continue;
        // std::get throws if the candidate holds the message type instead, which fails the test.
        const auto& item = std::get<OverwatchTransitionItem>(*candidate);
        EXPECT_EQ(item.preview, *c.preview) << c.body.dump();
        // The item carries a hashed reference and not the work reference itself.
        EXPECT_EQ(item.work_identity, hashed_display_reference("work", "work-1"));
    }
    // A work reference of spaces counts as missing: the same body type gives a candidate in the
    // table above.
    auto blank_work = overwatch_event({{"type", "observation_lost"}}, "", "  ");
    EXPECT_FALSE(notification_candidate_from_event(blank_work));
}

TEST(CompanionCandidates, MessagesAndTheirPreviews) {
    InboundContinuityEvent message{"e", "account.1", false,
                                   {{"domain", "conversations.messages"},
                                    {"eventType", "message.created"},
                                    {"data", {{"conversationId", " c-1 "}, {"content", "hello\n\n there"}}}}};
    auto candidate = notification_candidate_from_event(message);
    ASSERT_TRUE(candidate);
    // The two newlines and the space between the words become a single space.
    EXPECT_EQ(std::get<MessageNotification>(*candidate).body, "hello there");
    // The id was sent as " c-1 ", so it must be trimmed before hashing, or padding would give one
    // conversation two references.
    EXPECT_EQ(std::get<MessageNotification>(*candidate).display_reference, hashed_display_reference("conversation", "c-1"));
    // The reference is the kind, a space and eight characters of hash.
    EXPECT_EQ(hashed_display_reference("conversation", "c-1").size(), std::string("conversation ").size() + 8);
    message.tombstoned = true;
    EXPECT_FALSE(notification_candidate_from_event(message));

    // One sensitive word hides the whole text, not just the part after it.
    EXPECT_EQ(message_notification_preview("my access_token is abc"), "Sensitive message received; preview hidden.");
    EXPECT_EQ(message_notification_preview(" \t\n "), "New message received.");
    // The limit is 120 characters, with the dots added on top: 121 become 120 plus "...", and
    // exactly 120 stay unchanged.
    std::string long_text(121, 'x');
    EXPECT_EQ(message_notification_preview(long_text), std::string(120, 'x') + "...");
    EXPECT_EQ(message_notification_preview(std::string(120, 'x')), std::string(120, 'x'));
    // Each accented letter takes two bytes in UTF-8, so the 120 kept here are 240 bytes. Counting
    // bytes would cut after 60 letters.
    std::string accents;
    for (int i = 0; i < 121; ++i) accents += "é";
    std::string kept;
    for (int i = 0; i < 120; ++i) kept += "é";
    EXPECT_EQ(message_notification_preview(accents), kept + "...");
}

TEST(CompanionCandidates, QueueKeepsOneItemPerWorkAndAtMostSixtyFour) {
    CompanionReset reset;
    // Both items name the same work, so the later one replaces the first and one is left.
    queue_overwatch_transitions({{"work a", OverwatchTransition::Blocked, "first"},
                                 {"work a", OverwatchTransition::Terminal, "later"}});
    auto payload = build_messages_updated_payload("continuity-push");
    ASSERT_EQ(payload["overwatch"].size(), 1u);
    EXPECT_EQ(payload["overwatch"][0]["preview"], "later");
    // Building a payload empties the queue, so the next one has no "overwatch" key at all, not an
    // empty list.
    EXPECT_FALSE(build_messages_updated_payload("again").contains("overwatch"));

    std::vector<OverwatchTransitionItem> items;
    // Items "work 0" to "work 64" are one more than the queue holds. The oldest is dropped, so the
    // payload starts at "work 1".
    for (int i = 0; i < 65; ++i) items.push_back({"work " + std::to_string(i), OverwatchTransition::Blocked, "p"});
    queue_overwatch_transitions(items);
    payload = build_messages_updated_payload("continuity-push");
    ASSERT_EQ(payload["overwatch"].size(), 64u);
    EXPECT_EQ(payload["overwatch"][0]["workIdentity"], "work 1");
}

TEST(CompanionCandidates, EventsNeedTheAppHandle) {
    CompanionReset reset;
    set_messages_updated_delay_for_testing(std::chrono::milliseconds(10));
    // Without a handle both requests are dropped and not kept for later, so setting the handle
    // does not replay them.
    request_messages_updated_event("continuity-push");
    emit_pairing_revoked("phone-self-revoke");
    auto windows = std::make_shared<FakeWindows>();
    set_companion_app_handle(windows);
    // Emitted without the refresh delay, so it stands first in the list.
    emit_pairing_revoked("phone-self-revoke");
    request_messages_updated_event("continuity-avatar-asset");
    // The requests made without a handle started nothing, so none comes after these two.
    testing::wait_until([&] { return windows->events_seen().size() >= 2; });
    auto events = windows->events_seen();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"ombrel://pairing-revoked", R"({"reason":"phone-self-revoke"})"}));
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"ombrel://messages-updated",
                                                              R"({"reason":"continuity-avatar-asset"})"}));
}

TEST(CompanionCandidates, TwoMessageRefreshRequestsWithinTheDelayGiveOneEventForTheLater) {
    CompanionReset reset;
    auto windows = std::make_shared<FakeWindows>();
    set_companion_app_handle(windows);
    // The second request comes right after the first, long before the first's delay ends.
    set_messages_updated_delay_for_testing(std::chrono::seconds(1));
    request_messages_updated_event("continuity-push");
    request_messages_updated_event("continuity-avatar-asset");
    // Two workers are alive at this point, so the single event must come from the earlier one
    // giving way when its delay ends, not from the requests sharing a worker.
    const auto names = running_thread_names_for_testing();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ombrel-messages-refresh"), 2);
    // Waiting for both workers to end, and not for the first event, means that a wrong second
    // event would already be in the list.
    testing::wait_until([] {
        const auto running = running_thread_names_for_testing();
        return std::count(running.begin(), running.end(), "ombrel-messages-refresh") == 0;
    });
    const auto events = windows->events_seen();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"ombrel://messages-updated",
                                                              R"({"reason":"continuity-avatar-asset"})"}));
}

}  // namespace
}  // namespace orvel
