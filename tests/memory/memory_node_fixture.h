/*
 * Two inline builders turn a few arguments into fully populated values: an active fact record and
 * a context request with fixed identity fields and limits. Every call returns a fresh value and
 * shares no state, so a test can change the result freely before it stores or sends it.
 */
#pragma once
// Profile fact records and context requests for the memory node tests.
#include <string>

#include <nlohmann/json.hpp>

#include "memory/node/context_selection_records.h"
#include "memory/node/memory_detection_patterns.h"

namespace orvel::testing {

inline MemoryRecord profile_fact_record(const std::string& key, const std::string& value,
                                        const std::string& updated_at = "2026-05-01T10:00:00.000Z",
                                        const std::string& source_agent = "quarn") {
    MemoryRecord record;
    record.memory_id = "profile_fact:" + key;
    record.kind = MemoryKind::fact;
    record.title = key + ": " + value;
    record.markdown = value;
    // The structured copy of the fact. Key and value also go into the title, and the value is the
    // markdown, so a test that edits one of them later must edit the others to keep the record
    // consistent.
    record.data = nlohmann::json{{"type", "profile_fact"},  {"key", key},          {"value", value},
                                 {"sourceAgent", source_agent}, {"provenance", "user_stated"},
                                 {"confidence", "high"},    {"scope", "user_global"}, {"reason", ""}};
    record.field_classification = MemoryFieldClassification::standard;
    record.provenance = MemoryProvenance{"quarn.runtime.user_message", "account.1", source_agent, "device.desk",
                                         updated_at, {}};
    record.confidence = 0.9;
    record.assertion_state = MemoryAssertionState::active;
    record.revision = 1;
    record.hlc = HybridLogicalClock{updated_at, 1, "device.desk"};
    record.origin_device_id = "device.desk";
    // The record id depends on the key alone, the event id on key and value. Key "city" with
    // "Oslo" and then "Rome" gives one memory id and two event ids, while a new time alone changes
    // neither.
    record.event_id = "profile-fact:" + key + ":" + sha256_hex_of_text(value);
    record.created_at = updated_at;
    record.updated_at = updated_at;
    return record;
}

inline MemoryNodeContextRequest context_request(const std::string& text) {
    MemoryNodeContextRequest request;
    request.agent_id = "quarn";
    request.agent_name = "Quarn";
    request.runtime_kind = "native_quarn";
    request.conversation_id = "conversation.1";
    request.current_request = text;
    request.provider_source = "local_orvel_node";
    request.provider_compute_status = "local_only";
    request.turn_created_at = "2026-05-01T10:00:00.000Z";
    request.max_facts = 8;
    request.max_card_chars = 1200;
    return request;
}

}  // namespace orvel::testing
