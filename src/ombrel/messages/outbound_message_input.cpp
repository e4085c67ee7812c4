/*
 * Turns the command's JSON value into the outbound message record, either an object or an array,
 * by describing each member as a field and letting the shared record reader fill them. Identifier
 * characters and text length are left to the queueing code.
 */
#include "ombrel/messages/outbound_message_input.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"

namespace orvel {

namespace {

// Null or absent is none, in the array form too.
ValueField defaulted_text_field(std::string_view key, std::optional<std::string>& target) {
    return value_optional_record_field(key, target, value_text, FieldPresence::defaulted);
}

}  // namespace

Result<OmbrelOutboundMessageInput> OmbrelOutboundMessageInput_deserialize_value(const nlohmann::json& value) {
    // The fields below hold references into this record, so it is declared before them. When the
    // reader fails, the error is returned and the partly filled record is dropped.
    OmbrelOutboundMessageInput in;
    // The order of the array form; attachmentIds comes last.
    std::array fields{
        value_text_field("conversationId", in.conversation_id),
        value_text_field("streamId", in.stream_id),
        value_text_field("text", in.text),
        value_text_field("idempotencyKey", in.idempotency_key),
        defaulted_text_field("format", in.format),
        defaulted_text_field("messageId", in.message_id),
        defaulted_text_field("requestId", in.request_id),
        defaulted_text_field("replyToMessageId", in.reply_to_message_id),
        defaulted_text_field("senderAgentId", in.sender_agent_id),
        defaulted_text_field("correlationId", in.correlation_id),
        defaulted_text_field("causationId", in.causation_id),
        value_text_list_field("attachmentIds", in.attachment_ids),
    };
    TRY(read_value_record(value, "OmbrelOutboundMessageInput", fields, false, true));
    return in;
}

}  // namespace orvel
