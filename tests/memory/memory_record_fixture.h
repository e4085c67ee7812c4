/*
 * Fills one record from fixed literals and hashes it as the last step, so every call yields the
 * same starting point for a test to copy and change.
 */
#pragma once
// A memory record that passes every store and continuity rule, for tests to vary.
#include <nlohmann/json.hpp>

#include "memory/store/memory_record.h"

namespace orvel::testing {

inline MemoryRecord sample_memory_record() {
    MemoryRecord record;
    record.memory_id = "memory.fact.abc123";
    record.kind = MemoryKind::fact;
    record.title = "Prefers tea";
    record.markdown = "The user prefers *green* tea.";
    // The keys are given out of order on purpose of no caller: nlohmann::json sorts object keys,
    // so "a" is written before "b" when dumped.
    record.data = nlohmann::json{{"b", 1}, {"a", "x"}};
    record.field_classification = MemoryFieldClassification::standard;
    record.tags = {"drinks", "tea"};
    record.links = {"memory.fact.other"};
    record.project_id = "project.home";
    record.provenance = MemoryProvenance{"orvel_desktop_operator", "account.42", "agent.helper", "device.desk",
                                         "2024-05-01T10:00:00Z", {"evidence.one"}};
    record.confidence = 0.5;
    record.assertion_state = MemoryAssertionState::active;
    record.revision = 1;
    record.hlc = HybridLogicalClock{"2024-05-01T10:00:00Z", 0, "device.desk"};
    record.origin_device_id = "device.desk";
    record.event_id = "event.memory.one";
    record.created_at = "2024-05-01T10:00:00Z";
    record.updated_at = "2024-05-01T10:00:00Z";
    // The hash is taken from the filled record, so it must stay after the assignments above. A
    // test that changes a field afterwards still carries this hash until it computes a new one.
    record.content_hash = compute_memory_record_content_hash(record).value();
    return record;
}

}  // namespace orvel::testing
