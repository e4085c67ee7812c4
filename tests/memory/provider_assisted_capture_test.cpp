#include "memory/node/provider_assisted_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

CognitionReviewMessage message(std::string activity, std::string role = "user", std::string project = "") {
    return CognitionReviewMessage{std::move(activity), std::move(role), std::move(project), "quarn", "c1",
                                  "I prefer tabs", "task.1"};
}

CognitionReviewRequest one_message_request() {
    CognitionReviewRequest request;
    request.messages = {message("activity.1")};
    return request;
}

std::string reply_of(const nlohmann::json& items) { return nlohmann::json{{"candidates", items}}.dump(); }

TEST(ProviderAssistedCapture, PromptText) {
    const auto prompt = build_cognition_review_prompt(one_message_request());
    EXPECT_EQ(prompt.substr(0, 76), "ORVEL Node continuous-capture analyzer (Tier 2, background cognitive pass).\n");
    EXPECT_NE(prompt.find("\n- At most 8 candidates total. Return {\"candidates\":[]} when nothing durable is present.\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("- category MUST be one of: identity, preference, provider_preference, communication_style, "
                          "workflow_preference, design_preference, project, project_preference, task, goal, decision, "
                          "opinion, relationship, schedule, owned_asset, canonical_source, infrastructure, "
                          "application_context.\n"),
              std::string::npos);
    const std::string tail =
        "\n\nMessages:\n- activityId: activity.1\n  role: user\n  projectId: \n  agent: quarn\n  content: I prefer tabs";
    EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);

    CognitionReviewRequest many;
    many.max_candidates = 0;
    for (int i = 0; i < 10; ++i) many.messages.push_back(message("a" + std::to_string(i), "assistant"));
    many.messages[0].content_summary = "my password is hunter2";
    const auto big = build_cognition_review_prompt(many);
    EXPECT_NE(big.find("At most 1 candidates"), std::string::npos);
    EXPECT_NE(big.find("- activityId: a7"), std::string::npos);
    EXPECT_EQ(big.find("- activityId: a8"), std::string::npos);
    EXPECT_EQ(big.find("role: assistant"), std::string::npos);
    EXPECT_EQ(big.find("hunter2"), std::string::npos);
}

TEST(ProviderAssistedCapture, ReplyExtraction) {
    EXPECT_FALSE(extract_model_json_object("   "));
    EXPECT_FALSE(extract_model_json_object("no json here"));
    EXPECT_EQ(extract_model_json_object("```json\n{\"a\":1}\n```")->dump(), R"({"a":1})");
    EXPECT_EQ(extract_model_json_object("Sure! {\"a\":1} hope it helps")->dump(), R"({"a":1})");
    EXPECT_EQ(extract_model_json_object("[1,2]")->dump(), "[1,2]");
    EXPECT_FALSE(extract_model_json_object(std::string(5000, '{') + std::string(5000, '}')));

    // What only a lenient reader would take is no reply, and proposes nothing.
    const std::string refused[] = {
        R"({"candidates":[],"candidates":[{"key":"preferred_name","value":"Ada"}]})",
        "\xEF\xBB\xBF[1,2]",
        R"({"candidates":[{"key":"preferred_name","value":"Ada"}]})" + std::string(1, '\0') + "}",
    };
    for (const auto& reply : refused) {
        SCOPED_TRACE(reply);
        EXPECT_FALSE(extract_model_json_object(reply));
        EXPECT_TRUE(parse_provider_assisted_candidates(reply, one_message_request()).empty());
    }

    // Brackets inside a text are no nesting.
    const std::string brackets = "{\"a\":\"" + std::string(200, '[') + "\"}";
    const auto in_text = extract_model_json_object(brackets);
    ASSERT_TRUE(in_text);
    EXPECT_EQ(in_text->at("a"), std::string(200, '['));
}

TEST(ProviderAssistedCapture, CandidateFiltering) {
    const auto request = one_message_request();
    EXPECT_TRUE(parse_provider_assisted_candidates(R"({"candidates":{"key":"x"},"structured_candidates":[{"key":"a","value":"b"}]})",
                                                   request)
                    .empty());
    const auto fallback = parse_provider_assisted_candidates(R"({"structured_candidates":[{"key":"a","value":"Fine."}]})",
                                                             request);
    ASSERT_EQ(fallback.size(), 1u);

    const nlohmann::json items = nlohmann::json::array({
        {{"key", "Editor Choice"}, {"value", "Uses vim. Also emacs sometimes."}, {"category", "preference"},
         {"confidence", 1.5}, {"scope", "PROJECT"}, {"reason", "Stated Directly"}},
        {{"key", "editor choice"}, {"value", "duplicate key"}},
        {{"category", "Workflow Preference"}, {"value", "Runs tests v2.5 first"}, {"confidence", -2}},
        {{"key", "secret_thing"}, {"value", "api_key=abcd1234"}},
        {{"value", "no key or category"}},
        {{"key", "tone"}, {"value", "Prefers short answers"}, {"confidence", "high"}},
    });
    const auto candidates = parse_provider_assisted_candidates(reply_of(items), request);
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], (ProviderAssistedCandidate{"editor_choice", "Uses vim.", "preference", "stated_directly",
                                                        "activity.1", "user_asserted", 1.0,
                                                        ProfileFactScope::agent_scoped}));
    EXPECT_EQ(candidates[1].key, "workflow_preference");
    EXPECT_EQ(candidates[1].value, "Runs tests v2.");
    EXPECT_EQ(candidates[1].confidence, 0.0);
    EXPECT_EQ(candidates[1].reason, "provider_assisted_capture");
    EXPECT_EQ(candidates[2].confidence, 0.7);
}

TEST(ProviderAssistedCapture, LimitCountsSkippedItems) {
    CognitionReviewRequest request = one_message_request();
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 3; ++i) items.push_back({{"key", ""}, {"value", "x"}});
    for (int i = 3; i < 10; ++i) items.push_back({{"key", "k" + std::to_string(i)}, {"value", "Fact."}});
    const auto candidates = parse_provider_assisted_candidates(reply_of(items), request);
    ASSERT_EQ(candidates.size(), 5u);
    EXPECT_EQ(candidates.front().key, "k3");
    EXPECT_EQ(candidates.back().key, "k7");
}

TEST(ProviderAssistedCapture, AgentMessagesAndAttribution) {
    CognitionReviewRequest request;
    request.messages = {message("activity.user", "user", "project.a"), message("activity.agent", "agent")};
    const nlohmann::json items = nlohmann::json::array({
        {{"key", "name"}, {"value", "The user's name is Bob"}, {"sourceActivityId", "activity.agent"}},
        {{"key", "who"}, {"category", "identity"}, {"value", "Bob"}, {"sourceActivityId", "activity.agent"}},
        {{"key", "stack"}, {"value", "The build uses CMake"}, {"sourceActivityId", "activity.agent"}},
        {{"key", "proj"}, {"value", "Likes the project"}, {"sourceActivityId", "activity.user"}},
        {{"key", "loose"}, {"value", "Unattributed"}},
    });
    const auto candidates = parse_provider_assisted_candidates(reply_of(items), request);
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0].key, "stack");
    EXPECT_EQ(candidates[0].assertion, "observed");
    EXPECT_EQ(candidates[0].scope, ProfileFactScope::user_global);
    EXPECT_EQ(candidates[1].scope, ProfileFactScope::project_scoped);
    EXPECT_EQ(candidates[1].assertion, "user_asserted");
    EXPECT_EQ(candidates[2].source_activity_id, "");
    EXPECT_EQ(candidates[2].scope, ProfileFactScope::user_global);
}

TEST(ProviderAssistedCapture, SecretShapedValuesDropTheItem) {
    const nlohmann::json items = nlohmann::json::array({
        {{"key", "a"}, {"value", "token aB3dE5gH7jK9mN1pQ3sT5vW7 here"}},
        {{"key", "b"}, {"value", "pwd: hunter22"}},
    });
    EXPECT_TRUE(parse_provider_assisted_candidates(reply_of(items), one_message_request()).empty());
}

}  // namespace
}  // namespace orvel
