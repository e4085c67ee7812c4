/*
 * Checks the JSON payload of a memory event against its envelope and changes nothing in either.
 * The check runs in a fixed order: member names, identity, event type and kind, sizes and lists,
 * provenance, then state and times. The first rule that does not hold ends it with that rule's
 * message, passed up through TRY. Order matters, because later steps read members whose presence
 * and type an earlier step has proved.
 */
#include "ombrel/ledger/memory_payload_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/continuity_identifier.h"
#include "core/text.h"
#include "core/time.h"

namespace orvel {

namespace {

// Being listed makes a name permitted, not required: projectId, threadId, correctionOf and
// freshUntil may be missing. Raise the array size together with the list, since a spare slot would
// be an empty view and would admit a member named "".
constexpr std::array<std::string_view, 17> kMemoryMembers{
    "memoryId", "kind",       "canonicalKind", "title",      "markdown",       "data",
    "tags",     "links",      "projectId",     "threadId",   "provenance",     "confidence",
    "freshUntil", "assertionState", "correctionOf", "createdAt", "updatedAt"};
// These are compared by count as well as by name, so a name added here becomes mandatory in the
// provenance of each payload.
constexpr std::array<std::string_view, 6> kProvenanceMembers{"sourceKind",     "sourceId",  "originAgentId",
                                                             "originDeviceId", "capturedAt", "evidenceRefs"};

struct KindPair {
    std::string_view canonical_kind, kind;
};
// Looked up by canonical_kind, which is unique here, while kind is not: six of the ten map to
// "context". So "decision" goes with "context", and a payload that says "decision" for both is
// refused.
constexpr std::array<KindPair, 10> kKindPairs{{{"task", "task"},
                                               {"fact", "context"},
                                               {"entity", "context"},
                                               {"thread", "context"},
                                               {"project", "project"},
                                               {"journal", "note"},
                                               {"blocker", "context"},
                                               {"decision", "context"},
                                               {"preference", "preference"},
                                               {"relationship", "context"}}};

// Missing, not a string and blank all give nothing, so callers report the three alike. White space
// is trimmed only for the test; the text comes back as sent.
std::optional<std::string> given_text(const nlohmann::json& object, std::string_view member) {
    const auto found = object.find(std::string(member));
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (trim_unicode_whitespace(text).empty()) return std::nullopt;
    return text;
}

Result<std::string> require_memory_data_text(const nlohmann::json& data, std::string_view member) {
    if (auto text = given_text(data, member)) return std::move(*text);
    return fail(fmt::format("Continuity memory requires payload.data.{}", member));
}

Result<std::string> require_memory_provenance_text(const nlohmann::json& provenance, std::string_view member) {
    if (auto text = given_text(provenance, member)) return std::move(*text);
    return fail(fmt::format("Continuity memory provenance requires {}", member));
}

// The caller's message replaces the parser's own, so a failure names the member that was wrong.
Result<SysMillis> parse_instant(std::string_view text, std::string_view error) {
    auto parsed = parse_rfc3339(text);
    if (!parsed) return fail(std::string(error));
    return *parsed;
}

// A decimal number without a leading zero must follow the prefix: "account.42" passes, while
// "account.", "account.0" and "account.042" do not. The length test comes first so that the index
// after the prefix is in range.
bool is_account_id(std::string_view text) {
    constexpr std::string_view prefix = "account.";
    if (text.size() <= prefix.size() || !text.starts_with(prefix) || text[prefix.size()] == '0') return false;
    return std::ranges::all_of(text.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty text would pass, but the caller gets its text from require_memory_provenance_text,
// which refuses blank ones.
bool is_source_kind(std::string_view text) {
    return text.size() <= 100 && std::ranges::all_of(text, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' ||
                      c == '-';
           });
}

// Leaves capturedAt to the caller, which parses it and compares it with the other times.
Status check_provenance(const ContinuityEventEnvelope& envelope, const nlohmann::json& data) {
    const auto found = data.find("provenance");
    if (found == data.end() || !found->is_object()) return fail("Continuity memory requires payload.data.provenance");
    const auto& provenance = *found;
    // Keys of an object are distinct, so an equal count with all six names present proves there is
    // no extra member.
    const bool has_shape = provenance.size() == kProvenanceMembers.size() &&
                           std::ranges::all_of(kProvenanceMembers, [&](std::string_view member) {
                               return provenance.contains(std::string(member));
                           });
    if (!has_shape) return fail("Continuity memory provenance shape is invalid");
    if (!is_source_kind(TRY(require_memory_provenance_text(provenance, "sourceKind"))))
        return fail("Continuity memory provenance sourceKind is invalid");
    if (!is_account_id(TRY(require_memory_provenance_text(provenance, "sourceId"))))
        return fail("Continuity memory provenance sourceId must be an account id");
    constexpr std::string_view mismatch = "Continuity memory provenance does not match Quarn and the event origin";
    if (TRY(require_memory_provenance_text(provenance, "originAgentId")) != "quarn") return fail(mismatch);
    const auto device = TRY(require_memory_provenance_text(provenance, "originDeviceId"));
    // Ties the record to the envelope: the device named inside the payload has to be the one the
    // event came from.
    if (device != envelope.origin.device_id) return fail(mismatch);
    TRY(validate_contract_identifier(device, "payload.data.provenance.originDeviceId"));
    // Indexing a const object needs the key to exist; the shape test above guarantees it.
    const auto& evidence = provenance["evidenceRefs"];
    if (!evidence.is_array()) return fail("Continuity memory provenance requires evidenceRefs");
    // An empty array passes, so a memory may come without evidence.
    std::set<std::string> seen;
    for (const auto& reference : evidence) {
        if (!reference.is_string()) return fail("Continuity memory evidenceRefs must be identifiers");
        const auto& text = reference.get_ref<const std::string&>();
        TRY(validate_contract_identifier(text, "payload.data.provenance.evidenceRef"));
        if (!seen.insert(text).second) return fail("Continuity memory evidenceRefs must be unique");
    }
    return {};
}

}  // namespace

// An empty array passes, but a missing member does not. The limit counts bytes, not characters:
// with 60, thirty two-byte letters fit and thirty-one do not.
Status validate_memory_string_list(const nlohmann::json& data, std::string_view member, bool identifiers,
                                   std::size_t limit) {
    const auto found = data.find(std::string(member));
    if (found == data.end() || !found->is_array())
        return fail(fmt::format("Continuity memory requires payload.data.{}", member));
    std::set<std::string> seen;
    for (const auto& element : *found) {
        // The type is tested first because get_ref throws on a value that is not a string.
        if (!element.is_string() || element.get_ref<const std::string&>().empty() ||
            element.get_ref<const std::string&>().size() > limit)
            return fail(fmt::format("Continuity memory {} contains an invalid value", member));
        const auto& text = element.get_ref<const std::string&>();
        if (identifiers) TRY(validate_contract_identifier(text, "payload.data.links"));
        if (!seen.insert(text).second) return fail(fmt::format("Continuity memory {} must be unique", member));
    }
    return {};
}

Status validate_memory_continuity_payload(const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    if (!data.is_object()) return fail("Continuity memory payload data must be an object");
    // An empty object gets through this loop and fails at memoryId below.
    for (const auto& [name, value] : data.items())
        if (std::ranges::find(kMemoryMembers, name) == kMemoryMembers.end())
            return fail("Continuity memory payload contains an unknown field");

    const auto memory_id = TRY(require_memory_data_text(data, "memoryId"));
    TRY(validate_contract_identifier(memory_id, "payload.data.memoryId"));
    if (memory_id != envelope.entity_id || memory_id != envelope.payload.entity_id)
        return fail("Continuity memory identifiers do not match");
    // The type must agree both ways. A tombstone also goes through all the checks below, so it
    // still needs a title, a kind, provenance and times.
    if (envelope.payload.event_type != (envelope.tombstone ? "memory.tombstoned" : "memory.upserted"))
        return fail("Continuity memory tombstone operation does not match payload");

    const auto canonical_kind = TRY(require_memory_data_text(data, "canonicalKind"));
    const auto pair = std::ranges::find(kKindPairs, canonical_kind, &KindPair::canonical_kind);
    if (pair == kKindPairs.end()) return fail("Continuity memory canonicalKind is not supported");
    if (TRY(require_memory_data_text(data, "kind")) != pair->kind)
        return fail("Continuity memory kind does not match canonicalKind");
    // Bytes are counted, so 160 is reached sooner with letters outside ASCII.
    if (TRY(require_memory_data_text(data, "title")).size() > 160)
        return fail("Continuity memory title exceeds the v1 limit");
    // Read directly instead of through require_memory_data_text, because an empty body is allowed
    // here.
    const auto markdown = data.find("markdown");
    if (markdown == data.end() || !markdown->is_string()) return fail("Continuity memory requires payload.data.markdown");
    if (markdown->get_ref<const std::string&>().size() > 20000)
        return fail("Continuity memory markdown exceeds the v1 limit");
    // Presence is all that is asked: any JSON value will do, null included.
    if (!data.contains("data")) return fail("Continuity memory requires payload.data.data");
    TRY(validate_memory_string_list(data, "tags", false, 60));
    TRY(validate_memory_string_list(data, "links", true, 128));
    // A null counts as absent for these three; an empty string does not and goes on to the
    // identifier check.
    for (std::string_view member : {"projectId", "threadId", "correctionOf"}) {
        const auto found = data.find(std::string(member));
        if (found == data.end() || found->is_null()) continue;
        if (!found->is_string()) return fail(fmt::format("Continuity memory {} must be an identifier", member));
        TRY(validate_contract_identifier(found->get_ref<const std::string&>(), fmt::format("payload.data.{}", member)));
    }
    // Must come before capturedAt is read below, which indexes data["provenance"] and relies on it
    // being there.
    TRY(check_provenance(envelope, data));

    // Whole numbers 0 and 1 are accepted too. The finite test is needed for NaN, which is neither
    // below 0 nor above 1 and would slip through both comparisons.
    const auto confidence = data.find("confidence");
    if (confidence == data.end() || !confidence->is_number() || !std::isfinite(confidence->get<double>()) ||
        confidence->get<double>() < 0.0 || confidence->get<double>() > 1.0)
        return fail("Continuity memory confidence must be between 0 and 1");
    const auto state = TRY(require_memory_data_text(data, "assertionState"));
    if (state != "active" && state != "corrected" && state != "suppressed" && state != "contradicted")
        return fail("Continuity memory assertionState is invalid");
    // A null correctionOf is not enough here, though the loop above lets it pass. The rule runs
    // one way: an active memory may name a correctionOf as well.
    if (state == "corrected" && !(data.contains("correctionOf") && data["correctionOf"].is_string()))
        return fail("Corrected continuity memory requires correctionOf");

    const auto captured = TRY(parse_instant(TRY(require_memory_provenance_text(data["provenance"], "capturedAt")),
                                            "Continuity memory provenance capturedAt is invalid"));
    const auto created = TRY(parse_instant(TRY(require_memory_data_text(data, "createdAt")),
                                           "Continuity memory createdAt is invalid"));
    const auto updated = TRY(parse_instant(TRY(require_memory_data_text(data, "updatedAt")),
                                           "Continuity memory updatedAt is invalid"));
    const auto occurred = TRY(parse_instant(envelope.occurred_at, "Continuity memory occurredAt is invalid"));
    // The update must not precede any of the other three, but equal times pass and those three
    // have no order among themselves. Created 10:00, captured 09:00 and occurred 10:05 need an
    // update at 10:05 or later.
    if (updated < created || updated < captured || updated < occurred)
        return fail("Continuity memory timestamps are out of order");
    // Only the format is checked, so a time already past is accepted. The type test stands before
    // get_ref, which needs a string.
    const auto fresh = data.find("freshUntil");
    if (fresh != data.end() && !fresh->is_null() &&
        (!fresh->is_string() || !parse_rfc3339(fresh->get_ref<const std::string&>())))
        return fail("Continuity memory freshUntil is invalid");
    return {};
}

}  // namespace orvel
