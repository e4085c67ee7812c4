/*
 * Reads a node's conversation excerpt from parsed JSON. The request reader hands each element of
 * messages to the message reader, which takes a bare string or a structured message, and one bad
 * message fails the whole request.
 */
#include "ombrel/wire/node_route_records.h"

#include <array>

#include "core/json_text_reader.h"

namespace orvel {

namespace {

constexpr std::string_view kNoWireMessageVariant =
    "data did not match any variant of untagged enum NodeContextWireMessage";

// Null or absent is none, in the array form too.
ValueField trailing_optional_text_field(std::string_view key, std::optional<std::string>& target) {
    // Changes only the presence of the ordinary optional field, so the short array ["hi"] reads as
    // a message without role or messageRef.
    auto field = value_optional_text_field(key, target);
    field.presence = FieldPresence::defaulted;
    return field;
}

}  // namespace

Result<NodeContextWireMessage> NodeContextWireMessage_deserialize_value(const nlohmann::json& value) {
    NodeContextWireMessage message;
    if (value.is_string()) {
        message.text = value.get<std::string>();
        // Keeps "hi" distinct from {"text": "hi"}: both store the same text, but the flag makes
        // the records unequal.
        message.is_bare_text = true;
        return message;
    }
    // The message object in either form; an array may end after its text.
    if (!value.is_object() && !value.is_array()) return fail(kNoWireMessageVariant);
    std::array fields{value_text_field("text", message.text),
                      trailing_optional_text_field("role", message.role),
                      trailing_optional_text_field("messageRef", message.message_ref)};
    // Drops the record reader's own error, so a missing text or an unknown member reports the same
    // no-variant message as a number would.
    if (!read_value_record(value, "NodeContextMessageObject", fields, true)) return fail(kNoWireMessageVariant);
    return message;
}

Result<NodeContextRequest> NodeContextRequest_deserialize_value(const nlohmann::json& value) {
    NodeContextRequest request;
    ValueField messages{"messages", FieldPresence::defaulted,
                        [&request](const nlohmann::json& v) -> Status {
                            request.messages = TRY(value_list(v, &NodeContextWireMessage_deserialize_value));
                            return {};
                        },
                        [&request] { request.messages.clear(); }};
    std::array fields{value_text_field("conversationRef", request.conversation_ref), std::move(messages),
                      trailing_optional_text_field("text", request.text),
                      trailing_optional_text_field("projectId", request.project_id)};
    TRY(read_value_record(value, "NodeContextRequest", fields, true));
    return request;
}

}  // namespace orvel
