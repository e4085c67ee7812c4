/*
 * Checks both ends of an Overwatch observation: the model request built from a work snapshot, and
 * the replies that are accepted. An accepted reply is written back as JSON, so one string
 * comparison covers both acceptance and clean-up; a reply that is turned down shows as refused.
 */
#include "native_lanes/overwatch_observation.h"

#include <gtest/gtest.h>

#include "overwatch/overwatch_observation_prompt.h"

namespace orvel {
namespace {

std::string parsed(const std::optional<std::string>& reply) {
    const auto observation = parse_overwatch_observation(reply);
    return observation ? OverwatchObservation_to_json(*observation).dump() : "refused";
}

TEST(OverwatchObservation, AcceptsOnlyTheExactContract) {
    std::string four_hundred, four_hundred_one;
    // Each é takes two bytes, so 400 of them are 800 bytes. They are accepted and one more letter
    // is refused, which shows that the limit of 400 counts characters.
    for (int i = 0; i < 400; ++i) four_hundred += "\xC3\xA9";
    four_hundred_one = four_hundred + "e";
    struct Case {
        std::optional<std::string> reply;
        std::string outcome;
    };
    // Space around the reply, the summary and the confidence is trimmed, and the confidence is put
    // in lower case. An absent confidence, or one that is not a string, becomes low, but an
    // unknown word refuses the whole reply. Extra keys are dropped. The transition must match
    // exactly, and code fences or text before the object are not stripped.
    const Case cases[] = {
        {" \n{\"transition\":\"blocked\",\"summary\":\" Stuck on review \"}\n\t",
         R"({"transition":"blocked","summary":"Stuck on review","confidence":"low"})"},
        {R"({"transition":"terminal","summary":"s","confidence":" HIGH ","extra":[1]})",
         R"({"transition":"terminal","summary":"s","confidence":"high"})"},
        {R"({"transition":"observe","summary":"s","confidence":5})",
         R"({"transition":"observe","summary":"s","confidence":"low"})"},
        {R"({"transition":"waitingOnYou","summary":")" + four_hundred + R"(","confidence":"medium"})",
         R"({"transition":"waitingOnYou","summary":")" + four_hundred + R"(","confidence":"medium"})"},
        {R"({"transition":"Blocked","summary":"s"})", "refused"},
        {"```json\n{\"transition\":\"blocked\",\"summary\":\"s\"}\n```", "refused"},
        {R"(Here it is: {"transition":"blocked","summary":"s"})", "refused"},
        {R"({"transition":"blocked","summary":"   "})", "refused"},
        {R"({"transition":"blocked","summary":")" + four_hundred_one + R"("})", "refused"},
        {R"({"transition":"blocked","summary":"s","confidence":"certain"})", "refused"},
        {R"({"transition":3,"summary":"s"})", "refused"},
        {R"([{"transition":"blocked","summary":"s"}])", "refused"},
        {R"({"summary":"s"})", "refused"},
        {std::nullopt, "refused"},
        {"", "refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.reply), c.outcome) << c.reply.value_or("<none>");
}

TEST(OverwatchObservation, TheRequestIsOneUserMessageHoldingThePrompt) {
    const WorkSnapshot snapshot{.owner_account_ref = "account.1", .work_id = "w", .last_local_sequence = -3};
    const auto request = build_overwatch_observation_request("gpt-4.1-mini", snapshot);
    EXPECT_EQ(request.model, "gpt-4.1-mini");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].role, "user");
    EXPECT_EQ(request.messages[0].content, build_overwatch_observation_prompt(snapshot));
    EXPECT_TRUE(request.messages[0].tool_calls.empty());
    EXPECT_EQ(request.messages[0].tool_call_id, std::nullopt);
    EXPECT_TRUE(request.tool_definitions.empty());
    // The prompt ends with this line, so a negative sequence is written with its sign.
    EXPECT_TRUE(request.messages[0].content->ends_with("- lastLocalSequence: -3\n"));
    // The snapshot holds the owner's account reference, but the text sent to the model must not.
    EXPECT_EQ(request.messages[0].content->find("account.1"), std::string::npos);
}

}  // namespace
}  // namespace orvel
