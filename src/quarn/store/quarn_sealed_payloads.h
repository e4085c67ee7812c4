/*
 * Offers a struct for each sealed record and the functions that carry it to and from its column.
 * To store one, a seal function writes the struct as JSON and seals the text under a binding of
 * owner, kind, id and field. Messages and tool calls have openers that unseal and parse in one
 * call; for identity, receipt, conversation and optional text, the caller brings the plaintext to
 * the matching reader.
 */
#pragma once
// The plaintext records kept inside the sealed Quarn columns, their JSON forms
// (compact, keys in declared order, null for an absent value) and the sealing
// writers and openers of each column.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/store/quarn_field_cipher.h"

namespace orvel {

// One message for any malformed payload, without saying which key was wrong. The skill content
// reader returns it too.
inline constexpr std::string_view kQuarnPayloadInvalid = "Quarn decrypted field payload is invalid";

// The arguments key has to be present when read back, though its value may be any JSON.
struct ToolCallPayload {
    nlohmann::json arguments;
    nlohmann::json output;  // null until the call has an output
    // Empty is written as null; on reading, a null and a missing key both become empty.
    std::optional<std::string> error_message;
};

// The display name and personality have to be strings on reading, but an empty string is accepted.
struct IdentityPayload {
    std::string display_name;
    std::optional<std::string> avatar_uri;
    std::optional<std::string> voice;
    std::string personality;
};

// Metadata can be any JSON value, even null, but its key must exist or reading fails.
struct MessagePayload {
    std::string content;
    nlohmann::json metadata;
};

// Proof follows the same rule as message metadata: any JSON value, with the key required.
struct ReceiptPayload {
    std::string summary;
    nlohmann::json proof;
};

struct ConversationPayload {
    std::string title;
};

struct LegacyMemoryDocumentPayload {
    std::string title;
    std::string scope;
    std::string content;
    // Written exactly as given; the writer neither computes it from the content nor compares the
    // two.
    std::string content_hash;
    std::optional<std::string> source_ref;
};

// The overload is picked by the payload's type, and that type also decides which reader can take
// the text back.
std::string write_payload_json(const ToolCallPayload& payload);
std::string write_payload_json(const IdentityPayload& payload);
std::string write_payload_json(const MessagePayload& payload);
std::string write_payload_json(const ReceiptPayload& payload);
std::string write_payload_json(const ConversationPayload& payload);
std::string write_payload_json(const LegacyMemoryDocumentPayload& payload);
// A run's error message: a JSON string, or null when there is none.
std::string write_optional_text_json(const std::optional<std::string>& text);

// Readers fail with "Quarn decrypted field payload is invalid".
Result<ToolCallPayload> read_tool_call_payload(std::string_view plaintext);
Result<IdentityPayload> read_identity_payload(std::string_view plaintext);
Result<MessagePayload> read_message_payload(std::string_view plaintext);
Result<ReceiptPayload> read_receipt_payload(std::string_view plaintext);
Result<ConversationPayload> read_conversation_payload(std::string_view plaintext);
// Takes a bare JSON string or null, the form made by write_optional_text_json; an object is
// refused.
Result<std::optional<std::string>> read_optional_text_payload(std::string_view plaintext);

// Binding (owner, kind, id, field) and seal of one payload's JSON text.
Result<std::string> seal_quarn_payload_text(const QuarnFieldCipher& cipher, std::string_view owner,
                                            std::string_view entity_kind, std::string_view entity_id,
                                            std::string_view field, std::string_view json_text);

// The seal functions below differ in the kind and field they bind: here "identity" and
// "presentation". The id must be that of the row that holds the column.
Result<std::string> seal_quarn_identity_presentation(const QuarnFieldCipher& cipher, std::string_view owner,
                                                     std::string_view entity_id, const IdentityPayload& payload);
Result<std::string> seal_quarn_conversation_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                    std::string_view conversation_id,
                                                    const ConversationPayload& payload);
Result<std::string> seal_quarn_message_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                               std::string_view message_id, const MessagePayload& payload);
// Bound to the run kind and its errorMessage field, so it does not suit optional text of other
// records.
Result<std::string> seal_quarn_optional_text(const QuarnFieldCipher& cipher, std::string_view owner,
                                             std::string_view run_id, const std::optional<std::string>& text);
Result<std::string> seal_quarn_tool_call_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                 std::string_view tool_call_id, const ToolCallPayload& payload);
Result<std::string> seal_quarn_receipt_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                               std::string_view receipt_id, const ReceiptPayload& payload);
Result<std::string> seal_quarn_legacy_memory_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                     std::string_view document_id,
                                                     const LegacyMemoryDocumentPayload& payload);

// Owner and message id must equal those used for sealing, since the binding is rebuilt from them.
Result<MessagePayload> open_quarn_message_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                  std::string_view message_id, std::string_view sealed);
Result<ToolCallPayload> open_quarn_tool_call_payload(const QuarnFieldCipher& cipher, std::string_view owner,
                                                     std::string_view tool_call_id, std::string_view sealed);

}  // namespace orvel
