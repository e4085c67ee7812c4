/*
 * Cleans a memory record and checks it against the contract before it is hashed and stored,
 * returning the cleaned copy or the first failure. Texts are normalised first, so that the length,
 * identifier and matching checks see final values. Times, ranges and lists follow, and the
 * classification check comes last, on the finished record. Nothing here touches the database.
 */
#include "memory/store/memory_record_validation.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/strict_utc_timestamp.h"
#include "core/text.h"
#include "memory/credential_material.h"

namespace orvel {

namespace {

// The std::string is built before the assignment, so a trimmed view into text is not read while
// text is being overwritten.
void trim_in_place(std::string& text) { text = std::string(trim_unicode_whitespace(text)); }

// The limit counts bytes, not characters, and a value of exactly max_bytes passes. Callers trim
// first, so a title of only spaces is reported as missing.
Status check_required(std::string_view label, const std::string& value, std::size_t max_bytes) {
    if (value.empty()) return fail(fmt::format("{} is required", label));
    if (value.size() > max_bytes) return fail(fmt::format("{} exceeds its maximum length", label));
    return {};
}

Status check_optional_identifier(std::string_view label, const std::optional<std::string>& value) {
    if (value) TRY(check_continuity_contract_identifier(label, *value));
    return {};
}

}  // namespace

// Blank entries are dropped silently, but a duplicate after trimming is an error. " b", "a" and ""
// give "a", "b", while "a" and "a " fail.
Result<std::vector<std::string>> apply_memory_list_rule(std::string_view label, const std::vector<std::string>& items,
                                                        std::size_t max_bytes, bool identifiers) {
    std::vector<std::string> kept;
    kept.reserve(items.size());
    for (const auto& item : items) {
        std::string entry(trim_unicode_whitespace(item));
        if (entry.empty()) continue;
        if (entry.size() > max_bytes) return fail(fmt::format("{} exceeds its continuity v1 limit", label));
        if (identifiers) TRY(check_continuity_contract_identifier(label, entry));
        if (std::find(kept.begin(), kept.end(), entry) != kept.end())
            return fail(fmt::format("{} values must be unique", label));
        kept.push_back(std::move(entry));
    }
    // Sorting makes lists that differ only in order come out the same before the record is hashed.
    std::sort(kept.begin(), kept.end());
    return kept;
}

Result<MemoryRecord> validate_memory_record(MemoryRecord record, bool sealed_persistence) {
    auto& provenance = record.provenance;
    // Pointers let the loop change the record itself. The required timestamps and the markdown are
    // not in the list and are checked as given.
    for (auto* text : {&record.memory_id, &record.event_id, &record.title, &record.origin_device_id, &record.hlc.node_id,
                       &provenance.origin_device_id, &provenance.source_kind})
        trim_in_place(*text);
    // Runs before the presence tests on origin_agent_id and correction_of further down, which look
    // at the normalised values.
    for (auto* text : {&provenance.source_id, &provenance.origin_agent_id, &record.project_id, &record.thread_id,
                       &record.correction_of, &record.fresh_until})
        *text = normalize_optional_text(std::move(*text));

    TRY(check_required("memoryId", record.memory_id, 128));
    TRY(check_required("eventId", record.event_id, 128));
    TRY(check_required("title", record.title, 160));
    TRY(check_required("originDeviceId", record.origin_device_id, 128));
    TRY(check_required("hlc.nodeId", record.hlc.node_id, 128));
    TRY(check_required("provenance.sourceKind", provenance.source_kind, 100));
    TRY(check_required("provenance.originDeviceId", provenance.origin_device_id, 128));

    TRY(check_continuity_contract_identifier("memoryId", record.memory_id));
    TRY(check_continuity_contract_identifier("eventId", record.event_id));
    TRY(check_continuity_contract_identifier("originDeviceId", record.origin_device_id));
    TRY(check_continuity_contract_identifier("hlc.nodeId", record.hlc.node_id));
    TRY(check_optional_identifier("projectId", record.project_id));
    TRY(check_optional_identifier("threadId", record.thread_id));
    TRY(check_optional_identifier("correctionOf", record.correction_of));
    TRY(check_optional_identifier("provenance.sourceId", provenance.source_id));

    if (!provenance.origin_agent_id) return fail("memory provenance originAgentId is required");
    TRY(check_continuity_contract_identifier("provenance.originAgentId", *provenance.origin_agent_id));

    if (provenance.origin_device_id != record.origin_device_id)
        return fail("provenance originDeviceId must match record originDeviceId");
    if (record.hlc.node_id != record.origin_device_id) return fail("HLC nodeId must match record originDeviceId");

    const auto wall = TRY(parse_strict_utc_timestamp("hlc.wallTime", record.hlc.wall_time));
    const auto captured = TRY(parse_strict_utc_timestamp("provenance.capturedAt", provenance.captured_at));
    const auto created = TRY(parse_strict_utc_timestamp("createdAt", record.created_at));
    const auto updated = TRY(parse_strict_utc_timestamp("updatedAt", record.updated_at));
    // Only the form is checked; a time already past is accepted.
    if (record.fresh_until) TRY(parse_strict_utc_timestamp("freshUntil", *record.fresh_until));

    // Equal times pass all three tests. With updatedAt at 10:00, a capture at 10:00 is accepted
    // and one at 10:01 fails; a capture earlier than createdAt is allowed.
    if (updated < created) return fail("updatedAt cannot be earlier than createdAt");
    if (captured > updated) return fail("provenance capturedAt cannot be later than updatedAt");
    if (wall > updated) return fail("HLC wallTime cannot be later than updatedAt");

    // Since revisions start at 1, an expected revision of 0 in the store can only stand for no
    // record.
    if (record.revision < 1) return fail("memory revision must be at least 1");
    if (record.hlc.counter < 0) return fail("HLC counter cannot be negative");
    // NaN compares false with both bounds and would pass without the isfinite test. Exactly 0 and
    // 1 are allowed.
    if (!std::isfinite(record.confidence) || record.confidence < 0.0 || record.confidence > 1.0)
        return fail("memory confidence must be between 0 and 1");
    if (record.markdown.size() > 20000) return fail("memory markdown exceeds the continuity v1 limit");

    // The rule runs one way: a record in another state may carry correctionOf too.
    if (record.assertion_state == MemoryAssertionState::corrected && !record.correction_of)
        return fail("corrected memory requires correctionOf");

    record.tags = TRY(apply_memory_list_rule("tag", record.tags, 60, false));
    record.links = TRY(apply_memory_list_rule("link", record.links, 128, true));
    provenance.evidence_refs = TRY(apply_memory_list_rule("provenance.evidenceRef", provenance.evidence_refs, 128, true));
    record.data = canonicalize_json_value(std::move(record.data));

    // Restricted records are refused even when sealed_persistence is true; that flag only opens
    // the sensitive branch, where the fields left unsealed are still checked.
    switch (record.field_classification) {
        case MemoryFieldClassification::restricted:
            return fail("restricted memory must be reviewed and explicitly reclassified before use");
        case MemoryFieldClassification::standard: TRY(check_memory_record_classification(record)); break;
        case MemoryFieldClassification::sensitive:
            if (!sealed_persistence)
                return fail("sensitive memory requires the authenticated field cipher; plaintext persistence is disabled");
            TRY(check_sensitive_memory_unsealed_fields(record));
            break;
    }
    return record;
}

}  // namespace orvel
