/*
 * Tests how the user switches single profile facts off and on again through a history of events.
 * Planning looks at the request and the history and yields either a new event or nothing; folding
 * the history gives the set of keys now suppressed. The helper below joins the two by appending
 * planned events in memory.
 */
#include "memory/node/profile_fact_suppression.h"

#include <gtest/gtest.h>

#include "memory/node/memory_detection_patterns.h"

namespace orvel {
namespace {

ProfileFactSuppressionRequest request_for(bool suppressed, std::string key = "preferred_name") {
    return ProfileFactSuppressionRequest{std::move(key), suppressed, "not me",      "account.42",
                                         "quarn",        std::nullopt, "2026-05-01T10:00:00.000Z"};
}

// Plans the request and appends the event, as the store does.
void append_planned_event(std::vector<ProfileFactSuppressionRow>& history, const ProfileFactSuppressionRequest& request) {
    const FixedClock clock(std::chrono::system_clock::time_point{});
    // An empty plan is a success, not an error: the history already has the state the request asks
    // for.
    const auto event = plan_profile_fact_suppression_event(request, history, clock).value();
    if (!event) return;
    // The store ignores an event id it already holds.
    for (const auto& row : history)
        if (row.event_id == event->event_id) return;
    history.push_back({event->event_type, event->event_id, event->payload.dump()});
}

TEST(ProfileFactSuppression, StableIds) {
    EXPECT_EQ(parse_profile_fact_stable_id("profile_fact:preferred_name").value(), "preferred_name");
    // Upper case, a space and an empty key are errors, because the prefix matches but the key is
    // not in its normal form.
    for (const auto id : {"profile_fact:Preferred_Name", "profile_fact:preferred name", "profile_fact:"})
        EXPECT_EQ(parse_profile_fact_stable_id(id).error(),
                  "continuity profile_fact stable id contains a non-canonical key")
            << id;
    // An id without the full prefix is no error but an empty result, including "profile_fac",
    // which is shorter than the prefix itself.
    EXPECT_FALSE(parse_profile_fact_stable_id("memory:abc").value());
    EXPECT_FALSE(parse_profile_fact_stable_id("profile_fac").value());
}

TEST(ProfileFactSuppression, FoldTakesTheLastEventOfEachKey) {
    const std::vector<ProfileFactSuppressionRow> rows = {
        {"profile.fact.suppressed", "e1", R"({"key":"a"})"},
        {"profile.fact.suppressed", "e2", R"({"key":"b"})"},
        {"profile.fact.unsuppressed", "e3", R"({"key":"a"})"},
        {"profile.fact.suppressed", "e4", "not json"},
    };
    // Key "a" was suppressed by e1 and released by e3, so only "b" remains of the two. The
    // unreadable payload of e4 does not stop the fold; it counts as a suppression of the empty
    // key.
    EXPECT_EQ(fold_profile_fact_suppressions(rows), (std::set<std::string, std::less<>>{"", "b"}));
}

TEST(ProfileFactSuppression, EventFields) {
    const FixedClock clock(std::chrono::system_clock::time_point{});
    auto request = request_for(true, "Preferred Name");
    request.reason = "a b";
    request.agent_id = "  ";
    request.timestamp = "2026-05-01T12:00:00+02:00";
    const auto event = plan_profile_fact_suppression_event(request, {}, clock).value();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event_type, "profile.fact.suppressed");
    // The hash takes the normalised key but the reason and timestamp as given: "a b" and the
    // +02:00 time here, against "a_b" in the payload and UTC in created_at.
    EXPECT_EQ(event->event_id,
              "profile.fact.suppressed:" + sha256_hex_of_text("preferred_name:a b:account.42:2026-05-01T12:00:00+02:00"));
    // A blank agent id is replaced by the default agent.
    EXPECT_EQ(event->agent_id, "quarn");
    EXPECT_EQ(event->payload.dump(),
              R"({"actorId":"account.42","actorKind":"user","key":"preferred_name","reason":"a_b"})");
    EXPECT_EQ(event->created_at, "2026-05-01T10:00:00.000Z");

    // Four characters with the spaces, but two after trimming, which is below the minimum of 3.
    request.reason = " ab ";
    EXPECT_EQ(plan_profile_fact_suppression_event(request, {}, clock).error(),
              "fact suppression requires a key and a reason of at least 3 characters");
    // The length is measured before normalising, so three marks pass although the payload's reason
    // ends up empty.
    request.reason = "!!!";
    EXPECT_EQ(plan_profile_fact_suppression_event(request, {}, clock).value()->payload["reason"], "");
}

TEST(ProfileFactSuppression, SuppressRestoreSuppressInOneMillisecondEndsSuppressed) {
    std::vector<ProfileFactSuppressionRow> history;
    append_planned_event(history, request_for(true));
    append_planned_event(history, request_for(false));
    append_planned_event(history, request_for(true));
    // The first and third requests are identical, timestamp included. With equal event ids the
    // helper would drop the third and the key would end up restored, so a count of 3 proves that
    // the ids differ.
    EXPECT_EQ(history.size(), 3u);
    EXPECT_TRUE(fold_profile_fact_suppressions(history).contains("preferred_name"));

    // A repeated request in the state it asks for appends nothing.
    append_planned_event(history, request_for(true));
    EXPECT_EQ(history.size(), 3u);
    // Restoring a key never suppressed changes nothing.
    append_planned_event(history, request_for(false, "timezone"));
    EXPECT_EQ(history.size(), 3u);
}

}  // namespace
}  // namespace orvel
