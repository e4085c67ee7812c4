/*
 * Checks an overwatch event against a closed schema and reports the first rule it breaks. The
 * envelope check covers domain, identifiers, sequence, timestamps and counts, then hands the body
 * to a table-driven check and an optional terminal receipt to an exact-shape check. The work
 * reference and sequence proved in the envelope are passed on to the receipt, which ties it to the
 * same event. Nothing is changed or stored, so the result depends on the input alone.
 */
#include "ombrel/bridges/overwatch_continuity_payload.h"

#include <array>
#include <limits>
#include <set>

#include "core/continuity_identifier.h"
#include "core/time.h"

namespace orvel {

namespace overwatch_continuity_payload {

constexpr std::size_t kMaxTextCharacters = 8192;
// Inclusive: 1000000 redactions pass and 1000001 fail.
constexpr std::int64_t kMaxRedactionCount = 1000000;

// One body kind. Every required name is also in the allowed set, because the two sets are tested
// separately. The views point at string literals, so they stay valid for the whole run.
struct BodyMembers {
    std::string_view type;
    std::set<std::string_view> allowed;
    std::set<std::string_view> required;
};

// Built on the first call and shared afterwards, so pointers to its entries stay valid. A new kind
// needs more than a row here: its enumerated values are checked by name in
// validate_overwatch_continuity_body, and the import has its own branch for each type.
const std::array<BodyMembers, 8>& body_members() {
    static const std::array<BodyMembers, 8> kinds = {{
        {"lifecycle_observed", {"type", "state", "detail"}, {"type", "state"}},
        {"observation_lost", {"type", "detail"}, {"type"}},
        {"observation_restored", {"type", "detail"}, {"type"}},
        {"interrupt_requested", {"type", "reason"}, {"type"}},
        {"interrupt_acknowledged", {"type", "cancelled", "detail"}, {"type", "cancelled"}},
        {"evidence_claimed", {"type", "summary", "proofHash"}, {"type", "summary", "proofHash"}},
        {"evidence_verdict",
         {"type", "verdict", "claimEventId", "summary", "proofHash"},
         {"type", "verdict", "claimEventId", "summary", "proofHash"}},
        {"terminal_reported", {"type", "outcome", "summary", "proofHash"}, {"type", "outcome", "summary", "proofHash"}},
    }};
    return kinds;
}

// This set only refuses unknown names; presence is enforced by the separate checks in
// validate_overwatch_continuity_event. Of these ten, terminalReceipt alone may be absent.
const std::set<std::string_view> kDataKeys = {"workRef",    "sourceEventId",  "localSequence", "occurredAt",
                                              "receivedAt", "authorityKind",  "authorityRef",  "redactionCount",
                                              "body",       "terminalReceipt"};
const std::set<std::string_view> kReceiptKeys = {"receiptId", "eventId", "workRef",   "localSequence",
                                                 "outcome",   "summary", "proofHash", "redactionCount"};

// The comparison is exact, including case: "Verified" does not match "verified". A value that is
// not a string is no match, so callers need no type check first.
bool is_one_of(const nlohmann::json& value, std::initializer_list<std::string_view> names) {
    if (!value.is_string()) return false;
    for (auto name : names)
        if (value.get_ref<const std::string&>() == name) return true;
    return false;
}

// Characters, not bytes: the phone counts Unicode scalar values.
bool is_bounded_text(const nlohmann::json& value) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. For the two bytes C3
    // A9, C3 masks to C0 and counts, A9 masks to 80 and does not, which makes one character. The
    // scan stops at character 8193; empty text passes.
    if (!value.is_string()) return false;
    std::size_t count = 0;
    for (const unsigned char byte : value.get_ref<const std::string&>())
        if ((byte & 0xC0) != 0x80 && ++count > kMaxTextCharacters) return false;
    return true;
}

// Accepts both letter cases, so two spellings of one digest both pass here.
bool is_hex_digest(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// An integer from `low` up to the signed 64-bit limit; a float never is one.
std::optional<std::int64_t> integer_at_least(const nlohmann::json& value, std::int64_t low) {
    // The unsigned case has to come first, because the JSON library also reports unsigned values
    // as integers. Without the limit test, 9223372036854775808 would turn negative in the
    // conversion; here it yields nothing.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number) >= low ? std::optional(static_cast<std::int64_t>(number))
                                                        : std::nullopt;
    }
    // Holds negative numbers from parsed text, but also positive ones that C++ code stored from a
    // signed type, so the lower bound is still tested.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= low ? std::optional(number) : std::nullopt;
    }
    return std::nullopt;
}

// Two failures are possible: the member is absent, empty or not a string, or its text is not a
// valid contract identifier.
Result<std::string> require_identifier(const nlohmann::json& data, std::string_view key) {
    auto text = TRY(require_overwatch_continuity_string(data, key));
    TRY(validate_contract_identifier(text, key));
    return text;
}

// A missing member reads as a shared null, so a caller's type check covers absent and wrongly
// typed values in one step. The result is a reference into the object and must not outlive it.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

}  // namespace overwatch_continuity_payload

Result<std::string> require_overwatch_continuity_string(const nlohmann::json& data, std::string_view key) {
    const auto& value = overwatch_continuity_payload::member(data, key);
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return fail("Overwatch continuity requires " + std::string(key));
    return value.get<std::string>();
}

// Later steps lean on earlier ones: the work reference and sequence must be proved before the
// receipt is compared with them.
Status validate_overwatch_continuity_event(const ContinuityEventEnvelope& envelope) {
    // Tombstones are refused outright: this domain carries appended events and has no form for a
    // deletion.
    if (envelope.payload.domain != kOverwatchContinuityDomain ||
        envelope.payload.event_type != kOverwatchContinuityEventType || envelope.tombstone)
        return fail("Overwatch continuity domain operation is invalid");
    const auto& data = envelope.payload.data;
    if (!data.is_object()) return fail("Overwatch continuity data must be an object");
    // An unknown member is an error and is not ignored, so a sender cannot add data that the
    // receiver would silently drop.
    for (const auto& [key, value] : data.items())
        if (!overwatch_continuity_payload::kDataKeys.contains(key))
            return fail("Overwatch continuity data contains an unknown field");
    const auto work_ref = TRY(overwatch_continuity_payload::require_identifier(data, "workRef"));
    // One work reference stands in three places, the data, the envelope and its payload, and the
    // three must be identical.
    if (work_ref != envelope.entity_id || work_ref != envelope.payload.entity_id)
        return fail("Overwatch continuity identifiers do not match");
    TRY(overwatch_continuity_payload::require_identifier(data, "sourceEventId"));
    TRY(overwatch_continuity_payload::require_identifier(data, "authorityRef"));
    const auto& kind = overwatch_continuity_payload::member(data, "authorityKind");
    // Run before the name test so that an absent kind is reported as required and not as invalid.
    TRY(require_overwatch_continuity_string(data, "authorityKind"));
    if (!overwatch_continuity_payload::is_one_of(kind, {"runtime_observer", "independent_verifier"}))
        return fail("Overwatch continuity authorityKind is invalid");
    const auto sequence =
        overwatch_continuity_payload::integer_at_least(overwatch_continuity_payload::member(data, "localSequence"), 1);
    if (!sequence) return fail("Overwatch continuity localSequence is invalid");
    // The sequence doubles as the envelope's revision: localSequence 7 with revision 8 is refused,
    // although each is valid alone.
    if (*sequence != envelope.revision) return fail("Overwatch continuity revision does not match localSequence");
    const auto occurred_at = TRY(require_overwatch_continuity_string(data, "occurredAt"));
    const auto received_at = TRY(require_overwatch_continuity_string(data, "receivedAt"));
    // Each time has to parse by itself; the two are not compared with one another.
    if (!parse_rfc3339(occurred_at) || !parse_rfc3339(received_at))
        return fail("Overwatch continuity timestamp is invalid");
    const auto redactions =
        overwatch_continuity_payload::integer_at_least(overwatch_continuity_payload::member(data, "redactionCount"), 0);
    if (!redactions || *redactions > overwatch_continuity_payload::kMaxRedactionCount)
        return fail("Overwatch continuity redactionCount is invalid");
    const auto& body = overwatch_continuity_payload::member(data, "body");
    if (!body.is_object()) return fail("Overwatch continuity body is invalid");
    TRY(validate_overwatch_continuity_body(body));
    // Presence decides, not value: a terminalReceipt of null is found here and fails the object
    // test, while an absent one is accepted.
    if (const auto receipt = data.find("terminalReceipt"); receipt != data.end()) {
        if (!receipt->is_object()) return fail("Overwatch terminalReceipt is invalid");
        TRY(validate_overwatch_terminal_receipt(*receipt, work_ref, *sequence));
    }
    return {};
}

// Member names are settled before values. Once both loops over the table have passed, the at()
// calls further down cannot miss a required member.
Status validate_overwatch_continuity_body(const nlohmann::json& body) {
    const auto& type = overwatch_continuity_payload::member(body, "type");
    if (!type.is_string()) return fail("Overwatch continuity body requires type");
    const overwatch_continuity_payload::BodyMembers* kind = nullptr;
    for (const auto& candidate : overwatch_continuity_payload::body_members())
        if (candidate.type == type.get_ref<const std::string&>()) kind = &candidate;
    if (!kind) return fail("Overwatch continuity body type is invalid");
    // The allowed set belongs to the kind, so a "reason" is fine in interrupt_requested and an
    // unknown field in observation_lost.
    for (const auto& [key, value] : body.items())
        if (!kind->allowed.contains(key)) return fail("Overwatch continuity body contains an unknown field");
    for (const auto key : kind->required)
        if (!body.contains(key)) return fail("Overwatch continuity body is missing a required field");
    // The optional texts are tested only where they appear. Which of the three may appear was
    // already decided by the allowed set.
    for (const char* key : {"detail", "reason", "summary"})
        if (body.contains(key) && !overwatch_continuity_payload::is_bounded_text(body.at(key)))
            return fail(std::string("Overwatch continuity ") + key + " is invalid");
    if (body.contains("proofHash") && !overwatch_continuity_payload::is_hex_digest(body.at("proofHash")))
        return fail("Overwatch continuity proofHash is invalid");
    if (const auto claim = body.find("claimEventId"); claim != body.end()) {
        if (!claim->is_string()) return fail("Overwatch claimEventId is invalid");
        TRY(validate_contract_identifier(claim->get_ref<const std::string&>(), "claimEventId"));
    }
    const auto& name = type.get_ref<const std::string&>();
    if (name == "evidence_verdict" &&
        !overwatch_continuity_payload::is_one_of(body.at("verdict"), {"verified", "rejected"}))
        return fail("Overwatch continuity verdict is invalid");
    if (name == "terminal_reported" &&
        !overwatch_continuity_payload::is_one_of(body.at("outcome"), {"succeeded", "failed", "cancelled"}))
        return fail("Overwatch continuity outcome is invalid");
    if (name == "lifecycle_observed" &&
        !overwatch_continuity_payload::is_one_of(
            body.at("state"), {"never_started", "active", "waiting", "blocked", "succeeded", "failed", "cancelled"}))
        return fail("Overwatch continuity lifecycle state is invalid");
    // Only JSON true or false will do; 0, 1 or "true" fail. The import reads this member as a bool
    // without a further test.
    if (name == "interrupt_acknowledged" && !body.at("cancelled").is_boolean())
        return fail("Overwatch continuity cancelled value is invalid");
    return {};
}

Status validate_overwatch_terminal_receipt(const nlohmann::json& receipt, std::string_view work_ref,
                                           std::int64_t local_sequence) {
    // Equal size plus the presence of each of the eight names means the sets are identical, since
    // an object holds a key once. A ninth member fails on size, a replaced one in the loop.
    if (receipt.size() != overwatch_continuity_payload::kReceiptKeys.size())
        return fail("Overwatch terminalReceipt shape is invalid");
    for (const auto key : overwatch_continuity_payload::kReceiptKeys)
        if (!receipt.contains(key)) return fail("Overwatch terminalReceipt shape is invalid");
    for (const char* key : {"receiptId", "eventId"}) {
        const auto& value = receipt.at(key);
        if (!value.is_string()) return fail(std::string("Overwatch terminalReceipt ") + key + " is invalid");
        TRY(validate_contract_identifier(value.get_ref<const std::string&>(), key));
    }
    const auto& ref = receipt.at("workRef");
    // The lowest possible bound lets any signed 64-bit integer through; the equality with the
    // event's sequence below is what decides.
    const auto sequence = overwatch_continuity_payload::integer_at_least(receipt.at("localSequence"),
                                                                         std::numeric_limits<std::int64_t>::min());
    // The order matters: the string test precedes get_ref and the sequence is tested before it is
    // dereferenced. One shared message covers whatever fails here.
    const bool sound =
        ref.is_string() && ref.get_ref<const std::string&>() == work_ref && sequence && *sequence == local_sequence &&
        overwatch_continuity_payload::is_hex_digest(receipt.at("proofHash")) &&
        overwatch_continuity_payload::is_bounded_text(receipt.at("summary")) &&
        overwatch_continuity_payload::is_one_of(receipt.at("outcome"), {"succeeded", "failed", "cancelled"}) &&
        overwatch_continuity_payload::integer_at_least(receipt.at("redactionCount"), 0).has_value();
    if (!sound) return fail("Overwatch terminalReceipt values are invalid");
    return {};
}

}  // namespace orvel
