#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarn/commands/quarn_command_inputs.h"

namespace orvel {
namespace {

using quarn::QuarnInputRecord;

struct InputCase {
    const QuarnInputRecord* record;
    std::string_view json;
    std::string_view error;  // empty: decodes
};

TEST(QuarnCommandInputs, DecodesByPresenceAndTypeWithTheFirstFailureWinning) {
    const InputCase cases[] = {
        {&quarn::kQuarnCreateConversationInput, R"({})", ""},
        {&quarn::kQuarnCreateConversationInput, R"({"title":null})", ""},
        {&quarn::kQuarnCreateConversationInput, R"({"title":"t","extra":1})", ""},
        {&quarn::kQuarnCreateConversationInput, R"({"title":5})", "invalid type: integer `5`, expected a string"},
        {&quarn::kQuarnCreateConversationInput, R"(["t"])", ""},
        {&quarn::kQuarnCreateConversationInput, R"([])",
         "invalid length 0, expected struct QuarnCreateConversationInput with 1 elements"},
        {&quarn::kQuarnCreateConversationInput, R"(["a","b"])",
         "invalid length 2, expected fewer elements in array"},
        {&quarn::kQuarnToolApprovalDecisionInput, R"({})", "missing field `approvalId`"},
        {&quarn::kQuarnToolApprovalDecisionInput, R"({"approve":true})", "missing field `approvalId`"},
        {&quarn::kQuarnToolApprovalDecisionInput, R"({"approvalId":"a"})", "missing field `approve`"},
        // "approvalId" sorts before "approve", so its error comes first.
        {&quarn::kQuarnToolApprovalDecisionInput, R"({"approve":"yes","approvalId":7})",
         "invalid type: integer `7`, expected a string"},
        {&quarn::kQuarnTurnInput, R"({"content":"hi","allowMemoryRead":null})", ""},
        {&quarn::kQuarnTurnInput, R"({"content":"hi","allowMemoryRead":1})",
         "invalid type: integer `1`, expected a boolean"},
        {&quarn::kQuarnMcpServerInput, R"({"name":"n","transport":"carrier-pigeon","enabled":true})", ""},
        {&quarn::kQuarnMcpServerInput, R"({"name":"n","transport":"stdio","enabled":true,"args":null})",
         "invalid type: null, expected a sequence"},
        {&quarn::kQuarnMcpServerInput, R"({"name":"n","transport":"stdio","enabled":true,"env":{"A":1}})",
         "invalid type: integer `1`, expected a string"},
        {&quarn::kQuarnMcpServerInput, R"({"name":"n","transport":"stdio","enabled":true,"env":[]})",
         "invalid type: sequence, expected a map"},
        {&quarn::kQuarnMcpServerInput, R"(["id","n","stdio",null,[],{},[],null])",
         "invalid length 8, expected struct QuarnMcpServerInput with 9 elements"},
        {&quarn::kQuarnRuntimeSettingsCommandInput, R"({"iterationLimit":8.0})", "invalid type: floating point `8.0`, expected i64"},
        {&quarn::kQuarnRuntimeSettingsCommandInput, R"({})", "missing field `model`"},
        {&quarn::kQuarnRuntimeSettingsCommandInput, R"(["m",1,-3,1,1,1,1,1,1,1,1,1,1,"ask"])", ""},
        {&quarn::kQuarnRuntimeSettingsCommandInput, R"(["m",1,1,1,1,1,1,1,1,1,1,1,1,"ask",null])",
         "invalid type: null, expected a boolean"},
        {&quarn::kQuarnDocumentMutation, R"({"markdown":"m","expectedRevision":1,"force":true})",
         "unknown field `force`, expected `markdown` or `expectedRevision`"},
        {&quarn::kQuarnDocumentMutation, R"({"markdown":"m","expectedRevision":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {&quarn::kCanonicalMemoryReadInput, R"({"query":"q","maxResults":-1})", "invalid value: integer `-1`, expected u64"},
        {&quarn::kCanonicalMemoryReadInput, R"({"query":"q","maxResults":null})", ""},
        {&quarn::kQuarnSkillInput, "7", "invalid type: integer `7`, expected struct QuarnSkillInput"},
        {&quarn::kQuarnIdentityUpdate, R"({"displayName":"Q"})", "missing field `personality`"},
    };
    for (const auto& c : cases) {
        auto decoded = quarn::decode_quarn_input_record(*c.record, nlohmann::json::parse(c.json));
        if (c.error.empty())
            EXPECT_TRUE(decoded) << c.record->name << " " << c.json << ": " << decoded.error();
        else
            EXPECT_EQ(decoded ? std::string("<decoded>") : decoded.error(), c.error) << c.record->name << " " << c.json;
    }
}

TEST(QuarnCommandInputs, TypedRecordsTakeTheirDefaults) {
    auto server = quarn::decode_quarn_mcp_server_input(
        nlohmann::json::parse(R"({"name":"n","transport":"http","url":"http://x","enabled":false})"));
    ASSERT_TRUE(server) << server.error();
    EXPECT_FALSE(server->server_id);
    EXPECT_TRUE(server->args.empty());
    EXPECT_TRUE(server->env.empty());
    EXPECT_TRUE(server->preserve_env_keys.empty());
    EXPECT_EQ(server->url, "http://x");
    EXPECT_FALSE(server->enabled);

    auto settings = quarn::decode_quarn_runtime_settings_input(nlohmann::json::parse(
        R"({"model":"m","maxContextMessages":1,"iterationLimit":2,"toolBatchLimit":3,"toolConcurrency":4,
            "toolTimeoutSeconds":5,"providerTimeoutSeconds":6,"runTimeoutSeconds":7,"noProgressRepeatLimit":8,
            "invalidToolRetryLimit":9,"malformedArgsRetryLimit":10,"contextRecentIterations":11,
            "contextToolOutputChars":12,"mutatingApprovalMode":"deny"})"));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_FALSE(settings->allow_custom_model);
    EXPECT_EQ(settings->settings.run_timeout_seconds, 7);
    EXPECT_EQ(settings->settings.context_tool_output_chars, 12);
    EXPECT_EQ(settings->settings.mutating_approval_mode, "deny");

    auto memory = quarn::decode_canonical_memory_read_input(nlohmann::json::parse(R"(["coffee",3])"));
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_EQ(memory->max_results, 3u);
}

}  // namespace
}  // namespace orvel
