/*
 * Exercises the gates between incoming text and a captured profile fact: distilling external agent
 * text, spotting echoes, screening a whole turn, and preparing captures from provider proposals. A
 * refusal looks different at each gate. Distillation returns a false result, screening returns an
 * outcome instead of a candidate, and the provider step leaves the proposal out of its list.
 */
#include "memory/node/capture_gates.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(CaptureGates, ExternalDistillation) {
    struct Case {
        std::string_view text;
        std::string_view key;  // empty: rejected
    };
    // Most rejected rows alter an otherwise acceptable sentence in one respect, such as a missing
    // final stop, a lowercase start, a heading mark, a code fence or surrounding quotes. The two
    // accented rows differ just in the case of the first letter, so the capital check has to
    // understand more than ASCII.
    const Case cases[] = {
        {"I prefer concise answers, reply briefly.", "communication_style"},
        {"I prefer concise answers, reply briefly", ""},
        {"i prefer concise answers, reply briefly.", ""},
        {"Please use separate code blocks for every agent prompt.", "workflow_preference"},
        {"I like the neon green theme!", "design_preference"},
        {"Call me Sam. I prefer concise answers.", ""},
        {"## I prefer concise answers.", ""},
        {"I prefer concise answers ``` reply.", ""},
        {"The weather is nice today.", ""},
        {"\u00C9milie prefers concise answers in each reply.", "communication_style"},
        {"\u00E9milie prefers concise answers in each reply.", ""},
        {"\"I prefer concise answers, reply briefly.\"", ""},
        {"My token prefers concise answers.", ""},
    };
    for (const auto& c : cases) {
        const auto candidate = distill_external_agent_fact(c.text, {});
        if (c.key.empty()) {
            EXPECT_FALSE(candidate) << c.text;
            continue;
        }
        ASSERT_TRUE(candidate) << c.text;
        EXPECT_EQ(candidate->key, c.key);
        EXPECT_EQ(candidate->confidence, "medium");
        EXPECT_EQ(candidate->provenance, "agent_generated");
        EXPECT_EQ(candidate->scope, ProfileFactScope::agent_scoped);
        EXPECT_EQ(candidate->reason, "external_agent_distilled");
    }
    // The parts add up to 39 + 121 + 1 = 161 bytes. The sentence starts and ends like the accepted
    // ones, so its length is what sets it apart; the size check below guards that arithmetic
    // against edits.
    const std::string long_text = "I prefer concise answers in every reply" + std::string(121, 'x') + ".";
    EXPECT_FALSE(distill_external_agent_fact(long_text, {}));
    EXPECT_EQ(long_text.size(), 161u);
}

TEST(CaptureGates, EchoesOfRecentMessages) {
    // With no recent messages to compare, the parenthesised source and confidence suffix is enough
    // to mark the text as an echo.
    EXPECT_TRUE(is_echo_of_recent_messages("Sam (from quarn chat; high confidence)", {}));
    EXPECT_FALSE(is_echo_of_recent_messages("I prefer concise answers.", {}));
    // The first text shares prefer, concise and answers with this message once case is folded. The
    // second shares just prefer, and that single word must not count as an echo.
    const std::vector<std::string> recent = {"You said you PREFER concise answers", "ok"};
    EXPECT_TRUE(is_echo_of_recent_messages("I prefer concise answers.", recent));
    EXPECT_FALSE(is_echo_of_recent_messages("I prefer long detailed replies.", recent));
    // One- and two-letter tokens are dropped and the repeated abc collapses in the set. Length is
    // not the only point: the accented letter and the superscript must stay inside their tokens
    // instead of splitting them.
    EXPECT_EQ(collect_distinct_tokens("a ab abc abc caf\u00e9 x\u00b2y"),
              (std::set<std::string, std::less<>>{"abc", "caf\u00e9", "x\u00b2y"}));
}

TEST(CaptureGates, ExternalScreening) {
    // One turn is reused and only its text changes, so the three different results below come from
    // the text alone.
    ProfileFactCaptureTurn turn;
    turn.agent_id = "pellion";
    turn.source_kind = "orvel_node.external_agent_key";
    turn.text = "my password is hunter2";
    auto screened = screen_external_profile_fact(turn);
    ASSERT_TRUE(std::holds_alternative<ProfileFactCaptureOutcome>(screened));
    EXPECT_EQ(std::get<ProfileFactCaptureOutcome>(screened), blocked_capture_outcome("secret_or_credential"));
    turn.text = "hello";
    screened = screen_external_profile_fact(turn);
    EXPECT_EQ(std::get<ProfileFactCaptureOutcome>(screened), skipped_capture_outcome("external_tier1b_gate_rejected"));
    turn.text = "I prefer concise answers, reply briefly.";
    screened = screen_external_profile_fact(turn);
    ASSERT_TRUE(std::holds_alternative<ProfileFactCandidate>(screened));
    EXPECT_EQ(std::get<ProfileFactCandidate>(screened).source_agent, "pellion");
}

TEST(CaptureGates, ProviderProposalsAreTiedToTheirMessages) {
    CognitionReviewRequest request;
    request.messages = {
        {"activity.user", "user", "project.a", "quarn", "c1", "...", "task.1", "message.1"},
        {"activity.agent", "agent", "", "pellion", "c2", "...", "task.2", std::nullopt},
    };
    // Three of the seven proposals survive: the first, the fourth and the last. Those left out are
    // a name cited to the agent's message, the same name reworded under another key, a citation of
    // an activity that is not in the request, and a value holding a key-like string.
    const std::vector<ProviderAssistedCandidate> proposals = {
        {"preferred_name", "Sam", "identity", "r", "activity.user", "user_asserted", 0.8, ProfileFactScope::user_global},
        {"preferred_name", "Sam", "identity", "r", "activity.agent", "observed", 0.8, ProfileFactScope::user_global},
        {"name", "The user's name is Sam", "x", "r", "activity.agent", "observed", 0.8, ProfileFactScope::user_global},
        {"stack", "The build uses CMake", "project", "r", "activity.agent", "observed", 0.79,
         ProfileFactScope::agent_scoped},
        {"lost", "Nowhere", "x", "r", "activity.none", "user_asserted", 0.49, ProfileFactScope::user_global},
        {"secret", "key aB3dE5gH7jK9mN1pQ3sT5vW7", "x", "r", "activity.user", "user_asserted", 0.49,
         ProfileFactScope::user_global},
        {"tone", "Short replies", "preference", "r", "activity.user", "user_asserted", 0.49,
         ProfileFactScope::user_global},
    };
    // The clock stands at the epoch, so the 2026 created_at expected below must come from the
    // timestamp argument, converted from 12:00 at +02:00 to 10:00 UTC.
    const FixedClock clock(std::chrono::system_clock::time_point{});
    const auto items = prepare_provider_assisted_captures(request, proposals, {"account.1", "device.desk", "runtime.1"},
                                                          "2026-05-01T12:00:00+02:00", clock);
    ASSERT_EQ(items.size(), 3u);
    // A user_asserted proposal citing a user message becomes user_stated. The scores 0.8, 0.79 and
    // 0.49 map to high, medium and low across the three items, with 0.79 sitting just under the
    // high threshold.
    EXPECT_EQ(items[0].candidate.provenance, "user_stated");
    EXPECT_EQ(items[0].candidate.confidence, "high");
    EXPECT_EQ(items[0].turn.source_kind, "orvel_node.tier2_provider_capture.user_message");
    EXPECT_EQ(items[0].turn.project_id, "project.a");
    EXPECT_EQ(items[0].turn.source_message_id, "message.1");
    EXPECT_EQ(items[0].turn.created_at, "2026-05-01T10:00:00.000Z");
    EXPECT_EQ(items[1].candidate.key, "stack");
    EXPECT_EQ(items[1].candidate.provenance, "agent_generated");
    EXPECT_EQ(items[1].candidate.confidence, "medium");
    EXPECT_EQ(items[1].candidate.source_agent, "pellion");
    EXPECT_EQ(items[1].turn.source_kind, "orvel_node.tier2_provider_capture.agent_reply");
    // The agent message carries an empty project string, which must turn into an absent project
    // id.
    EXPECT_FALSE(items[1].turn.project_id);
    EXPECT_EQ(items[2].candidate.confidence, "low");
}

}  // namespace
}  // namespace orvel
