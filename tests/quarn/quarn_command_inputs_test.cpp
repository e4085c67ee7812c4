/*
 * Feeds JSON to the Quarn input decoders and compares the exact error text, or the decoded record
 * when defaults matter. A table holds the error cases: every decoder is wrapped into one common
 * function type that drops the record and keeps the failure, so a single loop can run them all. A
 * second test decodes whole records and reads their fields.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "quarn/commands/quarn_command_inputs.h"

namespace orvel {
namespace {

using InputDecoder = std::function<Status(const nlohmann::json&)>;

// The decoders return different record types, which this wrapper hides behind a plain Status.
template <class Decode>
InputDecoder decoder(Decode decode) {
    // Captures the decoder by copy, because the returned function outlives this call. TRY passes a
    // failure on, and the decoded value is dropped.
    return [decode](const nlohmann::json& value) -> Status {
        TRY(decode(value));
        return {};
    };
}

// These live at namespace scope so that the table can point at them by address for as long as the
// tests run.
const InputDecoder conversation = decoder(quarn::decode_quarn_create_conversation_input);
const InputDecoder approval = decoder(quarn::decode_quarn_tool_approval_decision_input);
const InputDecoder turn = decoder(quarn::decode_quarn_turn_input);
const InputDecoder mcp_server = decoder(quarn::decode_quarn_mcp_server_input);
const InputDecoder settings = decoder(quarn::decode_quarn_runtime_settings_input);
const InputDecoder document = decoder(quarn::decode_quarn_document_mutation);
const InputDecoder memory_read = decoder(quarn::decode_canonical_memory_read_input);
const InputDecoder skill = decoder(quarn::decode_quarn_skill_input);
const InputDecoder identity = decoder(quarn::decode_quarn_identity_update);
const InputDecoder permission = decoder(quarn::decode_quarn_tool_permission_update);

// A pointer to the decoder saves copying a std::function for each row.
struct InputCase {
    const InputDecoder* decode;
    std::string_view json;
    std::string_view error;  // empty: decodes
};

// Decoding covers presence and type, not meaning: an unknown transport, an approval mode of
// sometimes and a limit of -3 all pass.
TEST(QuarnCommandInputs, DecodesByPresenceAndTypeWithTheFirstFailureWinning) {
    // A wrong type in a field that is present wins over a missing one: iterationLimit 8.0 is
    // reported although model is absent too. Null stands for absent in an optional field such as
    // title, but is refused for a list such as args. Extra keys are passed over by the
    // conversation input and refused by the document one. The revision 9223372036854775808 is one
    // more than the largest i64, so it fails as a value and not as a type.
    const InputCase cases[] = {
        {&conversation, R"({})", ""},
        {&conversation, R"({"title":null})", ""},
        {&conversation, R"({"title":"t","extra":1})", ""},
        {&conversation, R"({"title":5})", "invalid type: integer `5`, expected a string"},
        {&conversation, R"(["t"])", ""},
        {&conversation, R"([])",
         "invalid length 0, expected struct QuarnCreateConversationInput with 1 element"},
        {&conversation, R"(["a","b"])",
         "invalid length 2, expected fewer elements in array"},
        {&approval, R"({})", "missing field `approvalId`"},
        {&approval, R"({"approve":true})", "missing field `approvalId`"},
        {&approval, R"({"approvalId":"a"})", "missing field `approve`"},
        // "approvalId" sorts before "approve", so its error comes first.
        {&approval, R"({"approve":"yes","approvalId":7})",
         "invalid type: integer `7`, expected a string"},
        {&turn, R"({"content":"hi","allowMemoryRead":null})", ""},
        {&turn, R"({"content":"hi","allowMemoryRead":1})",
         "invalid type: integer `1`, expected a boolean"},
        {&mcp_server, R"({"name":"n","transport":"carrier-pigeon","enabled":true})", ""},
        {&mcp_server, R"({"name":"n","transport":"stdio","enabled":true,"args":null})",
         "invalid type: null, expected a sequence"},
        {&mcp_server, R"({"name":"n","transport":"stdio","enabled":true,"env":{"A":1}})",
         "invalid type: integer `1`, expected a string"},
        {&mcp_server, R"({"name":"n","transport":"stdio","enabled":true,"env":[]})",
         "invalid type: sequence, expected a map"},
        {&mcp_server, R"(["id","n","stdio",null,[],{},[],null])",
         "invalid length 8, expected struct QuarnMcpServerInput with 9 elements"},
        {&settings, R"({"iterationLimit":8.0})", "invalid type: floating point `8.0`, expected i64"},
        {&settings, R"({})", "missing field `model`"},
        {&settings, R"(["m",1,-3,1,1,1,1,1,1,1,1,1,1,"ask"])", ""},
        {&settings, R"(["m",1,1,1,1,1,1,1,1,1,1,1,1,"ask",null])",
         "invalid type: null, expected a boolean"},
        {&document, R"({"markdown":"m","expectedRevision":1,"force":true})",
         "unknown field `force`, expected `markdown` or `expectedRevision`"},
        {&document, R"({"markdown":"m","expectedRevision":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {&memory_read, R"({"query":"q","maxResults":-1})", "invalid value: integer `-1`, expected usize"},
        {&memory_read, R"({"query":"q","maxResults":null})", ""},
        {&skill, "7", "invalid type: integer `7`, expected struct QuarnSkillInput"},
        {&identity, R"({"displayName":"Q"})", "missing field `personality`"},
        {&identity, R"({"personality":5})", "invalid type: integer `5`, expected a string"},
        {&permission, R"({"toolId":"fs.write","enabled":true,"approvalMode":"sometimes"})", ""},
    };
    for (const auto& c : cases) {
        auto decoded = (*c.decode)(nlohmann::json::parse(c.json));
        // An empty expected string means that the row has to decode, and the JSON is printed to
        // identify a failing row.
        EXPECT_EQ(decoded ? std::string() : decoded.error(), c.error) << c.json;
    }
}

TEST(QuarnCommandInputs, TypedRecordsTakeTheirDefaults) {
    // Leaves out the id and all three collections, which then come back as no value and as empty
    // collections.
    auto server = quarn::decode_quarn_mcp_server_input(
        nlohmann::json::parse(R"({"name":"n","transport":"http","url":"http://x","enabled":false})"));
    ASSERT_TRUE(server) << server.error();
    EXPECT_FALSE(server->server_id);
    EXPECT_TRUE(server->args.empty());
    EXPECT_TRUE(server->env.empty());
    EXPECT_TRUE(server->preserve_env_keys.empty());
    EXPECT_EQ(server->url, "http://x");
    EXPECT_FALSE(server->enabled);

    // The twelve numbers are all different, so a value that landed in a neighbouring field would
    // show: the run timeout has to be 7 and the output limit 12.
    auto settings = quarn::decode_quarn_runtime_settings_input(nlohmann::json::parse(
        R"({"model":"m","maxContextMessages":1,"iterationLimit":2,"toolBatchLimit":3,"toolConcurrency":4,
            "toolTimeoutSeconds":5,"providerTimeoutSeconds":6,"runTimeoutSeconds":7,"noProgressRepeatLimit":8,
            "invalidToolRetryLimit":9,"malformedArgsRetryLimit":10,"contextRecentIterations":11,
            "contextToolOutputChars":12,"mutatingApprovalMode":"deny"})"));
    ASSERT_TRUE(settings) << settings.error();
    // The flag is missing from the input and becomes false, so custom models have to be asked for
    // explicitly.
    EXPECT_FALSE(settings->allow_custom_model);
    EXPECT_EQ(settings->settings.run_timeout_seconds, 7);
    EXPECT_EQ(settings->settings.context_tool_output_chars, 12);
    EXPECT_EQ(settings->settings.mutating_approval_mode, "deny");

    // The array form fills the query first and the result limit second.
    auto memory = quarn::decode_canonical_memory_read_input(nlohmann::json::parse(R"(["coffee",3])"));
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_EQ(memory->max_results, 3u);
}

}  // namespace
}  // namespace orvel
