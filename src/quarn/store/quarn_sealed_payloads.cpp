/*
 * Turns each payload struct into JSON text and seals it, and reads opened text back into structs.
 * On the way in, a seal function calls write_payload_json and passes the text to
 * seal_quarn_payload_text, which builds the binding from owner, kind, id and field. On the way
 * out, the text is parsed strictly, and the small member readers check each type before moving the
 * value into the struct. Kind and field names are literals in this code, so a change to one
 * affects both the sealing and the opening of a column.
 */
#include "quarn/store/quarn_sealed_payloads.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace orvel {

namespace {

using Ordered = nlohmann::ordered_json;

// An unexpected value converts to a Result of any type, so this one helper serves readers with
// different return types.
std::unexpected<std::string> invalid() { return fail(std::string(kQuarnPayloadInvalid)); }

// The parser's own error is replaced by the fixed message. Valid JSON that is not an object, such
// as [1] or null, is refused as well.
Result<nlohmann::json> read_object(std::string_view plaintext) {
    auto value = parse_json_strict(plaintext);
    if (!value || !value->is_object()) return invalid();
    return std::move(*value);
}

// The readers below take the members out of the payload's own parsed object,
// which is dropped after: moved, not copied.
Result<std::string> required_text(nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    // A missing key, a null and a number all fail here, while an empty string passes.
    if (found == object.end() || !found->is_string()) return invalid();
    // The string left in the object is moved from, so each key can be read just once.
    return std::move(found->get_ref<std::string&>());
}

// Both a missing key and a null give an empty optional. A value of another type, such as 5, is an
// error and is not treated as absent.
Result<std::optional<std::string>> optional_text(nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return invalid();
    return std::optional<std::string>(std::move(found->get_ref<std::string&>()));
}

// Only the presence of the key is checked: {"metadata":null} yields a JSON null, whereas {} fails.
Result<nlohmann::json> required_value(nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return invalid();
    return std::move(*found);
}

}  // namespace

// A call with arguments {"n":1} and no result yet gives
// {"arguments":{"n":1},"output":null,"errorMessage":null}. The outer keys keep this order, but
// arguments and output are plain nlohmann::json values, whose own object keys come out sorted.
std::string write_payload_json(const ToolCallPayload& payload) {
    Ordered out;
    out["arguments"] = payload.arguments;
    out["output"] = payload.output;
    out["errorMessage"] = json_or_null(payload.error_message);
    return to_compact_json(out);
}

// Both optional fields are written even when empty, so the text has the same four keys for each
// identity.
std::string write_payload_json(const IdentityPayload& payload) {
    Ordered out;
    out["displayName"] = payload.display_name;
    out["avatarUri"] = json_or_null(payload.avatar_uri);
    out["voice"] = json_or_null(payload.voice);
    out["personality"] = payload.personality;
    return to_compact_json(out);
}

// Metadata is embedded as JSON, not as a quoted string, so required_value gets the same structure
// back on reading.
std::string write_payload_json(const MessagePayload& payload) {
    Ordered out;
    out["content"] = payload.content;
    out["metadata"] = payload.metadata;
    return to_compact_json(out);
}

std::string write_payload_json(const ReceiptPayload& payload) {
    Ordered out;
    out["summary"] = payload.summary;
    out["proof"] = payload.proof;
    return to_compact_json(out);
}

// The title is wrapped in an object, which is the shape read_conversation_payload expects; a bare
// string would be refused there.
std::string write_payload_json(const ConversationPayload& payload) {
    Ordered out;
    out["title"] = payload.title;
    return to_compact_json(out);
}

std::string write_payload_json(const LegacyMemoryDocumentPayload& payload) {
    Ordered out;
    out["title"] = payload.title;
    out["scope"] = payload.scope;
    out["content"] = payload.content;
    out["contentHash"] = payload.content_hash;
    out["sourceRef"] = json_or_null(payload.source_ref);
    return to_compact_json(out);
}

// The text is a bare JSON value, not an object: no message gives null, and an empty message gives
// a pair of quotes, so the two stay distinct after read_optional_text_payload.
std::string write_optional_text_json(const std::optional<std::string>& text) {
    return to_compact_json(nlohmann::json(json_or_null(text)));
}

Result<ToolCallPayload> read_tool_call_payload(std::string_view plaintext) {
    auto object = TRY(read_object(plaintext));
    ToolCallPayload payload;
    payload.arguments = TRY(required_value(object, "arguments"));
    // Unlike arguments, output may be missing from the text; the member then keeps its default, a
    // JSON null, the same value as for a call without output.
    if (auto output = object.find("output"); output != object.end()) payload.output = std::move(*output);
    payload.error_message = TRY(optional_text(object, "errorMessage"));
    return payload;
}

// The display name and personality must be strings, while avatarUri and voice may be null or left
// out. Keys not asked for here are ignored.
Result<IdentityPayload> read_identity_payload(std::string_view plaintext) {
    auto object = TRY(read_object(plaintext));
    IdentityPayload payload;
    payload.display_name = TRY(required_text(object, "displayName"));
    payload.avatar_uri = TRY(optional_text(object, "avatarUri"));
    payload.voice = TRY(optional_text(object, "voice"));
    payload.personality = TRY(required_text(object, "personality"));
    return payload;
}

Result<MessagePayload> read_message_payload(std::string_view plaintext) {
    auto object = TRY(read_object(plaintext));
    MessagePayload payload;
    payload.content = TRY(required_text(object, "content"));
    payload.metadata = TRY(required_value(object, "metadata"));
    return payload;
}

Result<ReceiptPayload> read_receipt_payload(std::string_view plaintext) {
    auto object = TRY(read_object(plaintext));
    ReceiptPayload payload;
    payload.summary = TRY(required_text(object, "summary"));
    payload.proof = TRY(required_value(object, "proof"));
    return payload;
}

Result<ConversationPayload> read_conversation_payload(std::string_view plaintext) {
    auto object = TRY(read_object(plaintext));
    return ConversationPayload{TRY(required_text(object, "title"))};
}

// Parses the bare value from write_optional_text_json and so bypasses read_object, which would
// refuse both a string and a null.
Result<std::optional<std::string>> read_optional_text_payload(std::string_view plaintext) {
    auto value = parse_json_strict(plaintext);
    if (!value) return invalid();
    if (value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return invalid();
    return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
}

Result<std::string> seal_quarn_payload_text(const QuarnFieldCipher& cipher, std::string_view owner,
                                            std::string_view entity_kind, std::string_view entity_id,
                                            std::string_view field, std::string_view json_text) {
    // The binding ties the sealed text to its owner, kind, id and field. Whoever opens the column
    // has to build it from the same four values.
    return seal_quarn_field(cipher, build_quarn_field_binding(owner, entity_kind, entity_id, field), json_text);
}

Result<std::string> seal_quarn_identity_presentation(const QuarnFieldCipher& cipher, std::string_view owner,
                                                     std::string_view entity_id, const IdentityPayload& payload) {
    return seal_quarn_payload_text(cipher, owner, "identity", entity_id, "presentation", write_payload_json(payload));
}

// The field is named "title" although the sealed text is the whole payload object, {"title":...},
// not the bare title.
Result<std::string> seal_quarn_conversation_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                    std::string_view conversation_id,
                                                    const ConversationPayload& payload) {
    return seal_quarn_payload_text(cipher, owner, "conversation", conversation_id, "title",
                                   write_payload_json(payload));
}

Result<std::string> seal_quarn_message_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                               std::string_view message_id, const MessagePayload& payload) {
    return seal_quarn_payload_text(cipher, owner, "message", message_id, "payload", write_payload_json(payload));
}

// The name is general, but the binding is fixed to a run's errorMessage, so the id passed must be
// a run id.
Result<std::string> seal_quarn_optional_text(const QuarnFieldCipher& cipher, std::string_view owner,
                                             std::string_view run_id, const std::optional<std::string>& text) {
    return seal_quarn_payload_text(cipher, owner, "run", run_id, "errorMessage", write_optional_text_json(text));
}

Result<std::string> seal_quarn_tool_call_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                 std::string_view tool_call_id, const ToolCallPayload& payload) {
    return seal_quarn_payload_text(cipher, owner, "toolCall", tool_call_id, "payload", write_payload_json(payload));
}

Result<std::string> seal_quarn_receipt_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                               std::string_view receipt_id, const ReceiptPayload& payload) {
    return seal_quarn_payload_text(cipher, owner, "receipt", receipt_id, "payload", write_payload_json(payload));
}

Result<std::string> seal_quarn_legacy_memory_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                     std::string_view document_id,
                                                     const LegacyMemoryDocumentPayload& payload) {
    return seal_quarn_payload_text(cipher, owner, "legacyMemory", document_id, "payload",
                                   write_payload_json(payload));
}

Result<MessagePayload> open_quarn_message_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                  std::string_view message_id, std::string_view sealed) {
    // Kind "message" and field "payload" repeat the literals of seal_quarn_message_payload. An
    // error from opening is returned as it is; the payload error arises only once there is
    // plaintext to parse.
    auto plaintext =
        TRY(open_quarn_sealed_field(cipher, build_quarn_field_binding(owner, "message", message_id, "payload"), sealed));
    return read_message_payload(plaintext);
}

Result<ToolCallPayload> open_quarn_tool_call_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                     std::string_view tool_call_id, std::string_view sealed) {
    // The counterpart of seal_quarn_tool_call_payload, with the same "toolCall" and "payload"
    // literals.
    auto plaintext = TRY(
        open_quarn_sealed_field(cipher, build_quarn_field_binding(owner, "toolCall", tool_call_id, "payload"), sealed));
    return read_tool_call_payload(plaintext);
}

}  // namespace orvel
