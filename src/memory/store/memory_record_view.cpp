/*
 * Swaps the content of non-standard records for fixed placeholders, and error text that holds
 * credential material for a fixed sentence, working from the argument alone with no store read and
 * no unsealing.
 */
#include "memory/store/memory_record_view.h"

#include <nlohmann/json.hpp>

#include "memory/credential_material.h"

namespace orvel {

namespace {

constexpr std::string_view protected_title = "Protected memory";
constexpr std::string_view quarantined_title = "Quarantined legacy memory";
constexpr std::string_view redacted_device_id = "device.memory.redacted";

}  // namespace

MemoryRecord project_memory_record_view(MemoryRecord record) {
    if (record.field_classification == MemoryFieldClassification::standard) return record;
    // A sensitive record counts as protected only in its stored form; one that still carries
    // markdown or another title is marked quarantined and retitled like the other non-standard
    // records.
    const bool is_protected = record.field_classification == MemoryFieldClassification::sensitive &&
                              record.title == protected_title && record.markdown.empty();
    const std::string marker = is_protected ? "protected" : "quarantined";
    if (!is_protected) record.title = std::string(quarantined_title);
    record.markdown.clear();
    record.data = nlohmann::json::object();
    record.data["classification"] = memory_field_classification_to_string(record.field_classification);
    record.data[marker] = true;
    record.tags.clear();
    record.links.clear();
    record.project_id.reset();
    record.thread_id.reset();
    record.correction_of.reset();
    record.provenance.source_kind = "memory_" + marker;
    record.provenance.source_id.reset();
    record.provenance.origin_agent_id.reset();
    record.provenance.origin_device_id = std::string(redacted_device_id);
    // The real capture time is replaced as well; created_at can stand in because the view leaves
    // it visible anyway.
    record.provenance.captured_at = record.created_at;
    record.provenance.evidence_refs.clear();
    return record;
}

std::string protect_cognition_error_text(std::string_view text) {
    if (locate_credential_material(nlohmann::json(std::string(text)))) return "cognition error details are protected";
    return std::string(text);
}

}  // namespace orvel
