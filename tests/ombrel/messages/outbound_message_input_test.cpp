// The outbound message input in both forms: four texts are enough, the
// optional texts and the attachment ids take their defaults.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ombrel/messages/outbound_message_input.h"

namespace orvel {
namespace {

using nlohmann::json;

// An empty result means the value was read, so a refused case has to expect a non-empty message.
std::string error_of(const json& value) {
    auto read = OmbrelOutboundMessageInput_deserialize_value(value);
    return read ? std::string() : read.error();
}

TEST(CommandInputPositional, OutboundMessageInputArrayAndObjectReadAlike) {
    const auto four = OmbrelOutboundMessageInput_deserialize_value(json::array({"c", "s", "hello", "k"})).value();
    EXPECT_EQ(four.conversation_id, "c");
    EXPECT_EQ(four.idempotency_key, "k");
    // Optional texts left off the end of the array stay unset instead of becoming empty strings,
    // which is why one test over all seven is enough.
    EXPECT_FALSE(four.format || four.message_id || four.request_id || four.reply_to_message_id ||
                 four.sender_agent_id || four.correlation_id || four.causation_id);
    EXPECT_TRUE(four.attachment_ids.empty());

    // The position decides the field: the four required texts come first, then format, message,
    // request, reply target, sender agent, correlation, causation and attachment ids. The values
    // differ, so two swapped positions would show in the fields checked below.
    const json full = json::array({"c", "s", "hello", "k", "markdown", "m", "r", "p", "a", "co", "ca", {"att.1"}});
    const auto array = OmbrelOutboundMessageInput_deserialize_value(full).value();
    // Names decide here, so the keys may come in another order, and the unknown one is ignored.
    const auto object = OmbrelOutboundMessageInput_deserialize_value(
                            json{{"attachmentIds", {"att.1"}}, {"causationId", "ca"}, {"conversationId", "c"},
                                 {"correlationId", "co"}, {"format", "markdown"}, {"idempotencyKey", "k"},
                                 {"messageId", "m"}, {"replyToMessageId", "p"}, {"requestId", "r"},
                                 {"senderAgentId", "a"}, {"streamId", "s"}, {"text", "hello"}, {"unknown", 1}})
                            .value();
    for (const auto* input : {&array, &object}) {
        EXPECT_EQ(input->format, "markdown");
        EXPECT_EQ(input->message_id, "m");
        EXPECT_EQ(input->reply_to_message_id, "p");
        EXPECT_EQ(input->causation_id, "ca");
        EXPECT_EQ(input->attachment_ids, std::vector<std::string>{"att.1"});
    }
    // Every length from four to twelve reads.
    for (std::size_t n = 4; n <= 12; ++n) {
        // Each prefix ends at a different optional field: length 4 has none of them, 5 adds the
        // format and 12 adds the attachment ids.
        json shorter = json::array();
        for (std::size_t i = 0; i < n; ++i) shorter.push_back(full[i]);
        EXPECT_EQ(error_of(shorter), "") << n;
    }

    // In the case of twelve elements ending in eight nulls, the seven optional texts accept null
    // and the error comes from the last one: attachment ids may be left out but not null. Three
    // elements are refused for the missing key, and thirteen for the extra one after a complete
    // input.
    const std::pair<json, std::string> refused[] = {
        {json::array({"c", "s", "hello"}), "invalid length 3, expected struct OmbrelOutboundMessageInput with 12 elements"},
        {json::array({"c", "s", "hello", "k", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, json::array(), "x"}),
         "invalid length 13, expected fewer elements in array"},
        {json::array({"c", "s", "hello", "k", 5}), "invalid type: integer `5`, expected a string"},
        {json::array({"c", "s", "hello", "k", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
         "invalid type: null, expected a sequence"},
        {json{{"conversationId", "c"}, {"streamId", "s"}, {"text", "t"}}, "missing field `idempotencyKey`"},
        {json{{"conversationId", "c"}, {"streamId", "s"}, {"text", "t"}, {"idempotencyKey", "k"}, {"attachmentIds", {1}}},
         "invalid type: integer `1`, expected a string"},
        {json("c"), R"(invalid type: string "c", expected struct OmbrelOutboundMessageInput)"},
    };
    for (const auto& [value, error] : refused) EXPECT_EQ(error_of(value), error) << value.dump();
}

}  // namespace
}  // namespace orvel
