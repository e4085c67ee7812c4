/*
 * Treats the key in the record's stable id as the authority: the data may leave type and key out,
 * but must not contradict them. The checks come before the first write to the data, so a rejected
 * record is never half rewritten. Type and key are then set from the id, and the remaining members
 * are filled from the record's own provenance and timestamps only where absent.
 */
#include "memory/node/continuity_profile_fact.h"

#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/node/profile_fact_suppression.h"

namespace orvel {

Result<MemoryRecord> normalize_continuity_profile_fact_record(MemoryRecord record) {
    const auto key = TRY(parse_profile_fact_stable_id(record.memory_id));
    if (!key) return record;
    auto& data = record.data;
    if (!data.is_object()) return fail("continuity profile_fact data must be an object");
    // contains() goes first because operator[] on a mutable JSON object inserts a null member for
    // a missing name.
    if (data.contains("type") && data["type"] != "profile_fact")
        return fail("continuity profile_fact stable id conflicts with payload data.type");
    if (data.contains("key")) {
        if (!data["key"].is_string()) return fail("continuity profile_fact payload data.key must be a string");
        // Compared in canonical form, so another spelling of the same key passes and is replaced
        // by the id's key below.
        if (canonicalize_memory_fact_key(data["key"].get<std::string>()) != *key)
            return fail("continuity profile_fact stable id does not match payload data.key");
    }
    const auto fact_text = redact_memory_text(memory_data_text(data, "value").value_or(record.markdown), 240);
    // Only a tombstone may come without a value.
    if (fact_text.empty() && !record.tombstone) return fail("continuity profile_fact requires a non-empty value");

    data["type"] = "profile_fact";
    data["key"] = *key;
    if (!fact_text.empty()) data["value"] = fact_text;
    // Presence decides, not content: a member that is already there as null stays null.
    const auto set_when_absent = [&](const char* member, nlohmann::json value) {
        if (!data.contains(member)) data[member] = std::move(value);
    };
    const auto& provenance = record.provenance;
    set_when_absent("sourceAgent", provenance.origin_agent_id.value_or("quarn"));
    set_when_absent("sourceKind", provenance.source_kind);
    set_when_absent("accountPrincipalId",
                    provenance.source_id ? nlohmann::json(*provenance.source_id) : nlohmann::json(nullptr));
    set_when_absent("createdAt", record.created_at);
    set_when_absent("updatedAt", record.updated_at);
    set_when_absent("rawTranscriptExcluded", true);
    return record;
}

}  // namespace orvel
