/*
 * Pins down how a stored memory record becomes a context fact candidate and how that candidate is
 * then selected or rejected for a request. Most tests go through decide, which builds the
 * candidate and judges it at one fixed time; the vector and provider test builds its own so that
 * it can alter the similarity between decisions. Several expected scores are spelled out as a base
 * plus bonuses and minus penalties, so a changed weight shows up in a recognisable term.
 */
#include "memory/node/context_fact_scoring.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "memory_node_fixture.h"

namespace orvel {
namespace {

TurnTime at(std::string_view text) { return parse_rfc3339(text).value(); }

// Judging at a constant time keeps age penalties reproducible: a record dated 2026-04-21T10:00:00Z
// is exactly ten days old in every run.
ContextFactDecision decide(const MemoryNodeContextRequest& request, const MemoryRecord& record,
                           const SuppressedFactKeys& suppressed = {},
                           const std::optional<ContextBoundary>& boundary = std::nullopt) {
    const auto candidate = build_context_fact_candidate(record, std::nullopt, {});
    return decide_context_fact_candidate(request, candidate, suppressed, boundary, at("2026-05-01T10:00:00Z"));
}

TEST(ContextFactScoring, CandidateFieldsAndFallbacks) {
    auto record = testing::profile_fact_record("x", "v");
    // Replacing the data with a bare type removes the usual fields and forces the fallbacks: the
    // key comes from the memory id in lower case, the value from the markdown, and the missing
    // agent becomes "unknown".
    record.data = nlohmann::json{{"type", "profile_fact"}};
    record.memory_id = "profile_fact:Home_City";
    record.markdown = "Lisbon";
    record.provenance.origin_agent_id.reset();
    // The pair 0.79 and 0.8 brackets the step from medium to high, with 0.8 itself already high.
    record.confidence = 0.79;
    auto candidate = build_context_fact_candidate(record, std::nullopt, {});
    EXPECT_EQ(candidate.key, "home_city");
    EXPECT_EQ(candidate.value, "Lisbon");
    EXPECT_EQ(candidate.source_agent, "unknown");
    EXPECT_EQ(candidate.provenance, "quarn.runtime.user_message");
    EXPECT_EQ(candidate.confidence, "medium");
    EXPECT_EQ(candidate.scope, "user_global");
    EXPECT_EQ(candidate.project_id, "");
    record.confidence = 0.8;
    EXPECT_EQ(build_context_fact_candidate(record, std::nullopt, {}).confidence, "high");
    // Without the profile_fact: prefix no key can be derived from the id, so the key stays empty.
    record.memory_id = "memory.other";
    EXPECT_EQ(build_context_fact_candidate(record, std::nullopt, {}).key, "");
    // The stated "low" must win over the numeric 0.8 still set on the record. An empty sourceAgent
    // counts as present and is kept, unlike the missing one above that became "unknown".
    record.data["confidence"] = "low";
    record.data["sourceAgent"] = "";
    candidate = build_context_fact_candidate(record, std::nullopt, {});
    EXPECT_EQ(candidate.confidence, "low");
    EXPECT_EQ(candidate.source_agent, "");
}

TEST(ContextFactScoring, PreferredNameScoresOneAfterClamping) {
    const auto decision =
        decide(testing::context_request("hello"), testing::profile_fact_record("preferred_name", "Ada"));
    EXPECT_TRUE(decision.selected);
    // The unclamped sum is 1.04, so an exact 1.0 proves the upper limit is applied.
    EXPECT_EQ(decision.score, 1.0);
    EXPECT_EQ(decision.reason, "stable_identity_profile_fact");
    EXPECT_EQ(decision.rejection_reason, "");
}

TEST(ContextFactScoring, AgePenaltyIsCapped) {
    const auto request = testing::context_request("hello");
    // 0.96 + 0.04 (high) + 0.04 (durable) = 1.04 before the age penalty.
    EXPECT_NEAR(decide(request, testing::profile_fact_record("preferred_name", "Ada", "2026-04-21T10:00:00Z")).score,
                1.04 - 0.15, 1e-9);
    // Twenty days at the same rate would cost 0.30, but the penalty stops at 0.25 and leaves 0.79.
    EXPECT_NEAR(decide(request, testing::profile_fact_record("preferred_name", "Ada", "2026-04-11T10:00:00Z")).score,
                1.04 - 0.25, 1e-9);
    // A record dated after the decision time has a negative age, which must neither lower the
    // score nor push it past the limit.
    EXPECT_EQ(decide(request, testing::profile_fact_record("preferred_name", "Ada", "2026-06-01T10:00:00Z")).score,
              1.0);
}

TEST(ContextFactScoring, SourcePenaltyFoldsCase) {
    const auto request = testing::context_request("hello");
    // This record has no age, so a wrongly applied source penalty would show as 1.04 - 0.07 = 0.97
    // instead of the clamped 1.0.
    EXPECT_EQ(decide(request, testing::profile_fact_record("preferred_name", "Ada", "2026-05-01T10:00:00Z", "QUARN"))
                  .score,
              1.0);
    // Age and source penalties add up: 1.04 - 0.15 - 0.07 = 0.82.
    EXPECT_NEAR(
        decide(request, testing::profile_fact_record("preferred_name", "Ada", "2026-04-21T10:00:00Z", "pellion")).score,
        1.04 - 0.15 - 0.07, 1e-9);
}

TEST(ContextFactScoring, VerdictLadder) {
    struct Case {
        std::string_view request;
        std::string key;
        std::string value;
        std::string_view reason;
        bool selected;
    };
    // Several rows repeat a fact and change the request, or the reverse, to isolate one rung. The
    // bridge fact passes when the request is about the failure and is noise after a greeting; the
    // theme fact needs a request about themes. With the same request and key, "Tabs" is invalid
    // while "Always use tabs" is accepted, so the value itself is judged.
    const Case cases[] = {
        {"show me the bridge failure", "bridge_status", "seat two down", "current_turn_keyword_relevance", true},
        {"hello there", "bridge_status", "seat two down", "operational_noise_excluded", false},
        {"let's pick a theme", "design_preference", "Prefers dark themes", "semantic_profile_priority", true},
        {"what about lunch", "design_preference", "Prefers dark themes", "no_current_turn_relevance", false},
        {"tell me about my mother", "family_mother_name", "Ann", "semantic_profile_priority", true},
        {"use tabs in the workflow", "workflow_preference", "Tabs", "invalid_profile_fact", false},
        {"use tabs in the workflow", "workflow_preference", "Always use tabs", "semantic_profile_priority", true},
        {"hello", "communication_style", "Prefers concise answers.", "stable_communication_preference", true},
        {"hello", "note", "my password is x", "blocked_sensitive", false},
        {"what about kittens today", "pet_note", "kittens are great", "current_turn_keyword_relevance", true},
    };
    for (const auto& c : cases) {
        const auto decision = decide(testing::context_request(std::string(c.request)),
                                     testing::profile_fact_record(c.key, c.value));
        EXPECT_EQ(decision.reason, c.reason) << c.request << " / " << c.key;
        EXPECT_EQ(decision.selected, c.selected) << c.request << " / " << c.key;
        // A selected fact must leave rejection_reason empty, and a rejected one must repeat its
        // reason there.
        EXPECT_EQ(decision.rejection_reason, c.selected ? "" : decision.reason);
    }
    // Operational in an operational turn: allowed, but 0.05 lower.
    const auto operational = decide(testing::context_request("show me the bridge failure"),
                                    testing::profile_fact_record("bridge_status", "seat two down"));
    // The result is 0.59. One bonus of 0.04 applies here, against the two that preferred_name
    // receives.
    EXPECT_NEAR(operational.score, 0.60 + 0.04 - 0.05, 1e-9);
}

TEST(ContextFactScoring, ScopeSuppressionAndBoundary) {
    const auto request = testing::context_request("hello");
    EXPECT_EQ(decide(request, testing::profile_fact_record("preferred_name", "Ada"), {"preferred_name"}).reason,
              "suppressed");
    // The same name fact that is selected elsewhere is excluded once its provenance says an agent
    // produced it.
    auto stated_by_agent = testing::profile_fact_record("preferred_name", "Ada");
    stated_by_agent.data["provenance"] = "agent_generated";
    EXPECT_EQ(decide(request, stated_by_agent).reason, "scope_excluded");

    // A project fact needs a request from the same project. The first request has no match and is
    // refused; copying it and setting project.a is the sole change that lets the fact in.
    auto project_fact = testing::profile_fact_record("communication_style", "Short answers");
    project_fact.data["scope"] = "project_scoped";
    project_fact.project_id = "project.a";
    EXPECT_EQ(decide(request, project_fact).reason, "scope_excluded");
    auto in_project = request;
    in_project.project_id = "project.a";
    EXPECT_TRUE(decide(in_project, project_fact).selected);

    // A fact from another conversation stays out after a plain greeting but is admitted when the
    // request shares a word with it, here "summaries".
    auto conversation_fact = testing::profile_fact_record("communication_style", "Prefers bullet summaries");
    conversation_fact.data["scope"] = "conversation_scoped";
    conversation_fact.thread_id = "conversation.other";
    EXPECT_EQ(decide(request, conversation_fact).reason, "scope_excluded");
    EXPECT_TRUE(decide(testing::context_request("give me summaries"), conversation_fact).selected);

    // The fact predates the boundary by a day, so it is suppressed even though the request
    // mentions kittens. Adding "as earlier" refers back past the reset and lifts that rejection;
    // the check rules out just this one reason. A stable key such as preferred_name passes without
    // any such wording.
    const ContextBoundary boundary{"boundary.1", "2026-04-30T00:00:00.000Z"};
    const auto old_fact = testing::profile_fact_record("pet_note", "kittens are great", "2026-04-29T00:00:00.000Z");
    EXPECT_EQ(decide(testing::context_request("kittens please"), old_fact, {}, boundary).reason,
              "rejected_reset_suppressed");
    EXPECT_NE(decide(testing::context_request("kittens please, as earlier"), old_fact, {}, boundary).reason,
              "rejected_reset_suppressed");
    const auto old_stable = testing::profile_fact_record("preferred_name", "Ada", "2026-04-29T00:00:00.000Z");
    EXPECT_TRUE(decide(request, old_stable, {}, boundary).selected);
}

TEST(ContextFactScoring, VectorAndProviderScores) {
    // These nonsense words share nothing with the fact, so keyword relevance cannot select it and
    // the similarity or provider score has to.
    auto request = testing::context_request("zzz qqq");
    const auto record = testing::profile_fact_record("pet_note", "kittens are great");
    auto candidate = build_context_fact_candidate(record, std::nullopt, {});
    const auto time = at("2026-05-01T10:00:00Z");
    // Similarity 0.14 is just enough for selection, while 0.1399 below falls back to having no
    // relevance.
    candidate.similarity = 0.14;
    auto decision = decide_context_fact_candidate(request, candidate, {}, std::nullopt, time);
    EXPECT_EQ(decision.reason, "selected_vector_similarity");
    EXPECT_NEAR(decision.score, 0.5788 + 0.04, 1e-9);
    candidate.similarity = 0.1399;
    EXPECT_EQ(decide_context_fact_candidate(request, candidate, {}, std::nullopt, time).reason,
              "no_current_turn_relevance");
    // The similarity is still below its threshold, so the provider entry, matched by memory id,
    // does the selecting. Its 0.9 gives 0.252 + 0.56 + 0.04 = 0.852.
    request.provider_compute_candidates = std::vector<ProviderComputeCandidate>{{"profile_fact:pet_note", 0.9, ""}};
    decision = decide_context_fact_candidate(request, candidate, {}, std::nullopt, time);
    EXPECT_EQ(decision.reason, "selected_provider_compute");
    EXPECT_NEAR(decision.score, 0.28 * 0.9 + 0.56 + 0.04, 1e-9);
}

TEST(ContextFactScoring, Helpers) {
    EXPECT_TRUE(is_stable_profile_key("preferred_name"));
    EXPECT_TRUE(is_stable_profile_key("goal_abc"));
    EXPECT_FALSE(is_stable_profile_key("bridge_status"));
    EXPECT_TRUE(text_shares_request_term("Lisbon harbour", "i love lisbon"));
    // Case is folded in the first argument but not in the second, so the request text has to
    // arrive in lower case to match.
    EXPECT_FALSE(text_shares_request_term("Lisbon", "i love LISBON"));
    // Identical texts still share no term here, because tokens of one or two letters are ignored.
    EXPECT_FALSE(text_shares_request_term("a b cd", "a b cd"));
    // Value checks depend on the key: a single letter passes under an ordinary key, while
    // workflow_preference refuses a lone word.
    EXPECT_TRUE(is_valid_profile_fact_value("anything", "x"));
    EXPECT_FALSE(is_valid_profile_fact_value("workflow_preference", "Tabs"));
}

}  // namespace
}  // namespace orvel
