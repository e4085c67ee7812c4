/*
 * Checks the payload of a Pellion envelope against the contract and answers with the first rule it
 * breaks. The public validator lets other domains through, checks the agent id and picks one
 * validator by event type. That validator refuses unknown fields first, then reads the fields
 * through the shared readers and compares some of them with the envelope around them. Nothing is
 * stored between calls, so the order of the checks decides which refusal is reported, and some
 * later checks lean on a type or presence proved by an earlier one.
 */
#include "ombrel/pellion/pellion_contract.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/continuity_identifier.h"
#include "core/sha256.h"
#include "core/time.h"

namespace orvel {

namespace {

// Upper end for lastSequence, and the test for unsigned JSON numbers before they are narrowed to a
// signed 64-bit value.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// The pointer leads into the caller's object, so it lasts only while that object is alive and
// unchanged. A null pointer means that the key is absent or that the value is no object; a key
// that holds JSON null still gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// Tells presence only: a key whose value is JSON null counts as present, which is why optional
// fields sent as null are refused and not skipped.
bool has_member(const nlohmann::json& object, std::string_view key) { return member(object, key) != nullptr; }

// One text for three cases of a required string: absent, of another type, or empty.
auto fail_requires(std::string_view key) { return fail(fmt::format("Continuity Pellion requires payload.data.{}", key)); }

// Compares with the product in the envelope's origin, not with anything in the payload; the caller
// supplies the whole refusal text.
Status check_origin_product(const ContinuityEventEnvelope& envelope, std::string_view product,
                            std::string_view message) {
    if (envelope.origin.product != product) return fail(std::string(message));
    return {};
}

// An absent key passes, but a present one must be a full identifier: null, a number or an empty
// string is refused, not taken as absent.
Status check_optional_identifier(const nlohmann::json& data, std::string_view key) {
    if (has_member(data, key)) TRY(read_pellion_contract_identifier(data, key));
    return {};
}

// The session may be left out as a whole. Once it is given, sessionId and boundAt are required and
// only runtimeId stays optional; an explicit null fails the object test.
Status check_orvel_session(const nlohmann::json& data) {
    const auto* session = member(data, "orvelSession");
    if (!session) return {};
    if (!session->is_object()) return fail("Continuity Pellion orvelSession must be an object");
    TRY(reject_unknown_pellion_payload_fields(*session, {"sessionId", "runtimeId", "boundAt"}));
    TRY(read_pellion_contract_identifier(*session, "sessionId"));
    TRY(check_optional_identifier(*session, "runtimeId"));
    // For example, 2024-05-01T10:00:00Z has exactly 20 characters and reaches the parser, while
    // 2024-05-01 has 10 and is refused by its length.
    const auto bound_at = TRY(read_pellion_required_string(*session, "boundAt"));
    // A date-time with "Z" or a numeric offset; a date alone is not one.
    if (bound_at.size() < 20 || !parse_rfc3339(bound_at))
        return fail("Continuity Pellion orvelSession.boundAt must be RFC 3339");
    return {};
}

// Serves both thread events. A tombstone has the shorter field list, so a title, origin or
// orvelSession sent along with it is refused as an unknown field.
Status validate_thread(const ContinuityEventEnvelope& envelope, bool is_tombstone) {
    const auto& data = envelope.payload.data;
    if (is_tombstone)
        TRY(reject_unknown_pellion_payload_fields(data, {"agentId", "bindingId", "conversationId", "archived"}));
    else
        TRY(reject_unknown_pellion_payload_fields(
            data, {"agentId", "bindingId", "conversationId", "archived", "title", "origin", "orvelSession"}));
    // The binding id is the entity of a thread event, so it must equal the entity id both on the
    // envelope and in the payload.
    TRY(require_pellion_entity_id_match(TRY(read_pellion_required_string(data, "bindingId")), envelope));
    TRY(read_pellion_contract_identifier(data, "conversationId"));
    const bool archived = TRY(read_pellion_boolean(data, "archived"));
    // Three statements of the same fact must agree: the event type, the archived flag and the
    // envelope's tombstone mark. An upsert with archived true is refused, so a thread can be
    // archived only through the tombstone event.
    if (archived != is_tombstone || envelope.tombstone != is_tombstone)
        return fail("Continuity Pellion thread tombstone operation does not match payload");
    // A tombstone carries no origin, so there is nothing in its payload to compare with the
    // envelope's product.
    if (is_tombstone) return {};
    TRY(read_pellion_bounded_string(data, "title", kPellionTitleBytes));
    const auto origin = TRY(read_pellion_enum_string(data, "origin", {"native_ombrel", "orvel_os"}));
    // The enum check above leaves two values, so the else branch can only mean orvel_os. An origin
    // of native_ombrel therefore needs an envelope from ombrel, and orvel_os one from orvel.
    const std::string_view author = origin == "native_ombrel" ? "ombrel" : "orvel";
    TRY(check_origin_product(envelope, author, "Continuity Pellion thread origin does not match the signed event owner"));
    return check_orvel_session(data);
}

// Checks one of the two marks. The name is used both to find the object and to word the refusals
// about it.
Status validate_watermark(const nlohmann::json& watermarks, std::string_view name) {
    const auto* mark = member(watermarks, name);
    if (!mark || !mark->is_object()) return fail(fmt::format("Continuity Pellion watermarks.{} must be an object", name));
    TRY(reject_unknown_pellion_payload_fields(*mark, {"streamId", "lastSequence", "lastEventId"}));
    TRY(read_pellion_contract_identifier(*mark, "streamId"));
    // lastEventId must be present even when there is no event to name: null is accepted, an absent
    // key is not. The string readers would refuse null, so the member is examined directly.
    const auto* last_event = member(*mark, "lastEventId");
    if (!last_event || !(last_event->is_null() || last_event->is_string()))
        return fail(fmt::format("Continuity Pellion watermarks.{}.lastEventId must be an ID or null", name));
    if (last_event->is_string())
        TRY(validate_contract_identifier(last_event->get_ref<const std::string&>(), "payload.data.watermarks.lastEventId"));
    // Zero is allowed here, unlike the generation and the milestone sequence, which start at 1.
    TRY(read_pellion_bounded_integer(*mark, "lastSequence", 0, kMaxInt64));
    return {};
}

// Request and receipt share most of their fields. The receipt adds receiptId, status and reason,
// which a request may not carry.
Status validate_activation(const ContinuityEventEnvelope& envelope, bool is_receipt) {
    const auto& data = envelope.payload.data;
    if (is_receipt)
        TRY(reject_unknown_pellion_payload_fields(
            data, {"agentId", "activationId", "receiptId", "conversationId", "trustId", "source", "target",
                   "accountGeneration", "redactionCount", "contentHash", "watermarks", "selectedReceiptRefs",
                   "status", "reason"}));
    else
        TRY(reject_unknown_pellion_payload_fields(
            data, {"agentId", "activationId", "conversationId", "trustId", "source", "target", "accountGeneration",
                   "redactionCount", "contentHash", "watermarks", "selectedReceiptRefs"}));
    // Ownership follows the direction of the exchange: ombrel asks for an activation and orvel
    // answers with the receipt.
    TRY(check_origin_product(envelope, is_receipt ? "orvel" : "ombrel",
                             "Continuity Pellion activation event has the wrong product owner"));
    const auto activation_id = TRY(read_pellion_contract_identifier(data, "activationId"));
    // A receipt is an entity of its own, identified by receiptId, and names the request it answers
    // in activationId. For a request the activation itself is the entity.
    if (is_receipt)
        TRY(require_pellion_entity_id_match(TRY(read_pellion_contract_identifier(data, "receiptId")), envelope));
    else
        TRY(require_pellion_entity_id_match(activation_id, envelope));
    TRY(read_pellion_contract_identifier(data, "conversationId"));
    TRY(read_pellion_contract_identifier(data, "trustId"));
    // Each list has a single value, so source and target are fixed and an activation in the other
    // direction is refused.
    TRY(read_pellion_enum_string(data, "source", {"native_ombrel"}));
    TRY(read_pellion_enum_string(data, "target", {"orvel_os"}));
    // A generation starts at 1, so 0 is refused, while a redactionCount of 0 is valid.
    TRY(read_pellion_bounded_integer(data, "accountGeneration", 1, kPellionMaxAccountGeneration));
    TRY(read_pellion_bounded_integer(data, "redactionCount", 0, 1000000));
    const auto hash = TRY(read_pellion_required_string(data, "contentHash"));
    // Only the form is checked: 64 characters of 0-9 and a-f. Uppercase digits are refused, which
    // leaves one spelling per hash, and the hash is not recomputed here.
    const bool is_lower_hex =
        hash.size() == 64 && std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!is_lower_hex) return fail("Continuity Pellion activation contentHash must be SHA-256");
    // The object test comes first because the unknown-field check accepts anything that is not an
    // object.
    const auto* watermarks = member(data, "watermarks");
    if (!watermarks || !watermarks->is_object()) return fail("Continuity Pellion watermarks must be an object");
    TRY(reject_unknown_pellion_payload_fields(*watermarks, {"native", "overwatch"}));
    TRY(validate_watermark(*watermarks, "native"));
    TRY(validate_watermark(*watermarks, "overwatch"));
    // The array must be present, though it may be empty.
    TRY(read_pellion_identifier_array(data, "selectedReceiptRefs"));
    if (is_receipt) {
        const auto status = TRY(read_pellion_enum_string(data, "status", {"accepted", "duplicate", "noop", "rejected"}));
        // A rejected receipt must give a reason. The other statuses may leave it out, but a reason
        // that is present must still be a non-empty string within the limit, so accepted with an
        // empty reason is refused.
        if (status == "rejected" || has_member(data, "reason"))
            TRY(read_pellion_bounded_string(data, "reason", kPellionReasonBytes));
    }
    if (envelope.tombstone) return fail("Continuity Pellion activation events cannot be tombstones");
    return {};
}

// Validates a turn sent from the ombrel side; requestId is at once the entity id and the
// correlation id.
Status validate_turn_request(const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    TRY(reject_unknown_pellion_payload_fields(data, {"agentId", "requestId", "conversationId", "messageId",
                                                     "activationId", "content", "attachmentRefs"}));
    TRY(check_origin_product(envelope, "ombrel", "Continuity Pellion turn request must be owned by Ombrel"));
    const auto request_id = TRY(read_pellion_contract_identifier(data, "requestId"));
    TRY(require_pellion_entity_id_match(request_id, envelope));
    // Status and milestone events must carry the same requestId as their correlation id, so this
    // equality ties all events of one turn together.
    if (envelope.correlation_id != request_id) return fail("Continuity Pellion turn correlationId must equal requestId");
    for (auto key : {"conversationId", "messageId", "activationId"}) TRY(read_pellion_contract_identifier(data, key));
    // The text may not be empty, even when attachmentRefs has entries.
    TRY(read_pellion_bounded_string(data, "content", kPellionContentBytes));
    TRY(read_pellion_identifier_array(data, "attachmentRefs"));
    if (envelope.tombstone) return fail("Continuity Pellion turn requests cannot be tombstones");
    return {};
}

// A status event is an entity of its own under lifecycleId and points back to the turn through
// requestId and the correlation id.
Status validate_turn_status(const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    TRY(reject_unknown_pellion_payload_fields(data, {"agentId", "lifecycleId", "requestId", "conversationId",
                                                     "receiptId", "status", "runtimeId", "modelId", "summary",
                                                     "proofRefs"}));
    TRY(check_origin_product(envelope, "orvel", "Continuity Pellion turn status must be owned by ORVEL"));
    const auto lifecycle_id = TRY(read_pellion_contract_identifier(data, "lifecycleId"));
    const auto request_id = TRY(read_pellion_contract_identifier(data, "requestId"));
    TRY(require_pellion_entity_id_match(lifecycle_id, envelope));
    // Together with the receipt test below, this makes the three ids pairwise distinct. With
    // request r1 and lifecycle l1, a receipt named r1 or l1 is refused.
    if (envelope.correlation_id != request_id || request_id == lifecycle_id)
        return fail("Continuity Pellion lifecycle identity or correlation is invalid");
    TRY(read_pellion_contract_identifier(data, "conversationId"));
    const auto receipt_id = TRY(read_pellion_contract_identifier(data, "receiptId"));
    if (receipt_id == request_id || receipt_id == lifecycle_id)
        return fail("Continuity Pellion receipt, request, and lifecycle IDs must be distinct");
    TRY(read_pellion_enum_string(data, "status", {"queued", "running", "blocked", "failed", "completed", "cancelled",
                                                  "interrupted_by_restart"}));
    TRY(check_optional_identifier(data, "runtimeId"));
    TRY(check_optional_identifier(data, "modelId"));
    // The identifier check above has already proved that a present runtimeId is a string, so this
    // compares text with text. An absent one passes.
    if (const auto* runtime = member(data, "runtimeId"); runtime && *runtime != envelope.origin.runtime_id)
        return fail("Continuity Pellion lifecycle runtimeId must match event origin");
    // Summary and proofRefs may be absent; when present they meet the same rules as required
    // fields, so an empty summary is refused while an empty proofRefs array passes.
    if (has_member(data, "summary")) TRY(read_pellion_bounded_string(data, "summary", kPellionSummaryBytes));
    if (has_member(data, "proofRefs")) TRY(read_pellion_identifier_array(data, "proofRefs"));
    if (envelope.tombstone) return fail("Continuity Pellion turn status cannot be a tombstone");
    return {};
}

// Here milestoneId is the entity, and requestId must match the correlation id as it does for a
// status event.
Status validate_turn_milestone(const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    TRY(reject_unknown_pellion_payload_fields(data, {"agentId", "milestoneId", "requestId", "lifecycleId",
                                                     "conversationId", "sequence", "milestone", "label",
                                                     "runtimeId", "modelId"}));
    TRY(check_origin_product(envelope, "orvel", "Continuity Pellion turn milestone must be owned by ORVEL"));
    TRY(require_pellion_entity_id_match(TRY(read_pellion_contract_identifier(data, "milestoneId")), envelope));
    const auto request_id = TRY(read_pellion_contract_identifier(data, "requestId"));
    TRY(read_pellion_contract_identifier(data, "lifecycleId"));
    TRY(read_pellion_contract_identifier(data, "conversationId"));
    if (envelope.correlation_id != request_id)
        return fail("Continuity Pellion milestone correlationId must equal requestId");
    // Sequence and milestone are each checked on their own; this function does not compare the
    // number with the name.
    TRY(read_pellion_bounded_integer(data, "sequence", 1, 4));
    TRY(read_pellion_enum_string(data, "milestone", {"accepted", "work_started", "done", "failed"}));
    TRY(read_pellion_bounded_string(data, "label", kPellionLabelBytes));
    TRY(check_optional_identifier(data, "runtimeId"));
    TRY(check_optional_identifier(data, "modelId"));
    if (envelope.tombstone) return fail("Continuity Pellion turn milestones cannot be tombstones");
    return {};
}

}  // namespace

// Returns a copy, so the result does not depend on the JSON object. The other string readers build
// on this one and inherit its refusal of empty text.
Result<std::string> read_pellion_required_string(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return fail_requires(key);
    return value->get<std::string>();
}

Result<std::string> read_pellion_bounded_string(const nlohmann::json& object, std::string_view key,
                                                std::size_t max_bytes) {
    auto text = TRY(read_pellion_required_string(object, key));
    // The size counts bytes, not characters. Sixty two-byte UTF-8 characters fill the title's 120
    // bytes exactly, and one more byte is refused.
    if (text.size() > max_bytes) return fail(fmt::format("Continuity Pellion payload.data.{} exceeds its limit", key));
    return text;
}

Result<std::string> read_pellion_enum_string(const nlohmann::json& object, std::string_view key,
                                             std::initializer_list<std::string_view> allowed) {
    auto text = TRY(read_pellion_required_string(object, key));
    // The comparison is exact, including case.
    if (std::ranges::find(allowed, std::string_view(text)) == allowed.end())
        return fail(fmt::format("Continuity Pellion payload.data.{} is invalid", key));
    return text;
}

Result<std::string> read_pellion_contract_identifier(const nlohmann::json& object, std::string_view key) {
    auto text = TRY(read_pellion_required_string(object, key));
    TRY(validate_contract_identifier(text, fmt::format("payload.data.{}", key)));
    return text;
}

// Checks without returning the values. Size is tested before the elements, so at most 32
// identifiers are validated.
Status read_pellion_identifier_array(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_array()) return fail(fmt::format("Continuity Pellion requires array payload.data.{}", key));
    if (value->size() > kPellionIdentifierArrayLimit)
        return fail(fmt::format("Continuity Pellion payload.data.{} exceeds its limit", key));
    // The views point into the strings of the JSON array, which outlives the set, so no text is
    // copied.
    std::set<std::string_view> seen;
    for (const auto& element : *value) {
        if (!element.is_string()) return fail(fmt::format("Continuity Pellion payload.data.{} must contain IDs", key));
        const auto& text = element.get_ref<const std::string&>();
        TRY(validate_contract_identifier(text, fmt::format("payload.data.{}", key)));
        // Inserting a value that is already there reports false, so the second of two equal ids
        // ends the check.
        if (!seen.insert(text).second)
            return fail(fmt::format("Continuity Pellion payload.data.{} contains a duplicate", key));
    }
    return {};
}

// Both ends of the range are included. A JSON number written as 1.0 is parsed as floating point
// and is refused, even though its value is whole.
Result<std::int64_t> read_pellion_bounded_integer(const nlohmann::json& object, std::string_view key,
                                                  std::int64_t min, std::int64_t max) {
    const auto* value = member(object, key);
    // An unsigned above the signed range is not a value the rows can hold.
    const bool fits = value && (value->is_number_integer() &&
                                (!value->is_number_unsigned() || value->get<std::uint64_t>() <= kMaxInt64));
    if (!fits) return fail(fmt::format("Continuity Pellion requires integer payload.data.{}", key));
    // The conversion must follow the test above: 9223372036854775808 is one past the signed
    // maximum and would turn negative here.
    const auto number = value->get<std::int64_t>();
    if (number < min || number > max)
        return fail(fmt::format("Continuity Pellion payload.data.{} is outside its limit", key));
    return number;
}

// Accepts only JSON true or false; 0, 1 and the text true are refused.
Result<bool> read_pellion_boolean(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_boolean()) return fail(fmt::format("Continuity Pellion requires boolean payload.data.{}", key));
    return value->get<bool>();
}

Status reject_unknown_pellion_payload_fields(const nlohmann::json& object,
                                             std::initializer_list<std::string_view> allowed) {
    // Anything that is not an object passes, so callers must have proved the type themselves. Each
    // validator does so before it relies on the field list.
    if (!object.is_object()) return {};
    for (const auto& [key, value] : object.items())
        if (std::ranges::find(allowed, std::string_view(key)) == allowed.end())
            return fail("Continuity Pellion payload contains an unknown field");
    return {};
}

// The entity id stands in two places, on the envelope and inside the payload. Both are compared,
// so a payload cannot name another entity than its envelope.
Status require_pellion_entity_id_match(std::string_view id, const ContinuityEventEnvelope& envelope) {
    if (id != envelope.entity_id || id != envelope.payload.entity_id)
        return fail("Continuity Pellion envelope and payload entity IDs must match");
    return {};
}

Status validate_pellion_continuity_payload(const ContinuityEventEnvelope& envelope) {
    const auto& payload = envelope.payload;
    // Success for another domain means only that these rules do not apply, not that the payload
    // was checked.
    if (payload.domain != kPellionDomain) return {};
    if (!payload.data.is_object()) return fail("Continuity Pellion payload data must be an object");
    // agentId is settled once for all event types; the validators below only list it as an allowed
    // field.
    if (TRY(read_pellion_required_string(payload.data, "agentId")) != "pellion")
        return fail("Continuity Pellion agentId must be pellion");
    const auto& type = payload.event_type;
    if (type == kPellionThreadUpserted) return validate_thread(envelope, false);
    if (type == kPellionThreadTombstoned) return validate_thread(envelope, true);
    if (type == kPellionActivationRequested) return validate_activation(envelope, false);
    if (type == kPellionActivationReceipted) return validate_activation(envelope, true);
    if (type == kPellionTurnRequested) return validate_turn_request(envelope);
    if (type == kPellionTurnStatus) return validate_turn_status(envelope);
    if (type == kPellionTurnMilestone) return validate_turn_milestone(envelope);
    // An unlisted type is refused, so a new event type needs a branch here as well as its
    // constant.
    return fail("Continuity Pellion event type is not supported by contract pack 1.4");
}

std::string derive_pellion_thread_binding_id(std::string_view account_ref, std::string_view conversation_id) {
    // The same account and conversation give the same id each time, so it can be derived again
    // instead of looked up. The colon keeps the pairs ab, c and a, bc apart, since they are hashed
    // as ab:c and a:bc.
    return "binding.pellion." + sha256_hex(fmt::format("{}:{}", account_ref, conversation_id)).substr(0, 24);
}

}  // namespace orvel
