#pragma once
// The memory continuity event: one revision of a memory record in the form it
// travels to the paired phone, checked against version 1 of the continuity
// contract before it is stored or signed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "memory/store/memory_record.h"

namespace orvel {

class JsonTextReader;

inline constexpr std::string_view continuity_protocol_id = "vaskerune.continuity.sync.v1";
inline constexpr std::string_view memory_upserted_operation = "memory.upserted";
inline constexpr std::string_view memory_tombstoned_operation = "memory.tombstoned";

struct MemoryContinuityData {
    std::string memory_id;
    std::string kind;
    std::string canonical_kind;
    std::string title;
    std::string markdown;
    nlohmann::json data;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    MemoryProvenance provenance;
    double confidence = 0.0;
    std::optional<std::string> fresh_until;
    MemoryAssertionState assertion_state = MemoryAssertionState::active;
    std::optional<std::string> correction_of;
    std::string created_at;
    std::string updated_at;

    bool operator==(const MemoryContinuityData&) const = default;
};

struct MemoryContinuityPayload {
    std::string domain;
    std::string event_type;
    std::string entity_id;
    MemoryContinuityData data;

    bool operator==(const MemoryContinuityPayload&) const = default;
};

struct MemoryContinuityEvent {
    std::string protocol_id;
    std::uint8_t version = 0;
    std::string event_id;
    std::string source_device_id;
    std::string entity_id;
    std::string operation;
    std::int64_t revision = 0;
    bool tombstone = false;
    HybridLogicalClock hlc;
    std::string occurred_at;
    std::string content_hash;
    MemoryContinuityPayload payload;

    bool operator==(const MemoryContinuityEvent&) const = default;
};

struct MemoryContinuityOrigin {
    std::string account_ref;
    std::string product;
    std::string device_id;
    std::string runtime_id;
};

// The coarser version 1 category of a kind ("journal" -> "note", "fact" -> "context", ...).
std::string_view memory_kind_to_v1_kind(MemoryKind kind);

Result<MemoryContinuityEvent> build_memory_continuity_event(const MemoryRecord& record, std::string_view operation);
// The contract's checks in their fixed order; the first failure is the result.
Status validate_memory_continuity_event(const MemoryContinuityEvent& event);

// Value forms (objects ordered by key; absent optional data members left out).
nlohmann::json memory_continuity_data_to_json_value(const MemoryContinuityData& data);
nlohmann::json memory_continuity_payload_to_json_value(const MemoryContinuityPayload& payload);
nlohmann::json memory_continuity_event_to_json_value(const MemoryContinuityEvent& event);

// Text forms, members in declared order.
std::string MemoryContinuityData_write_json(const MemoryContinuityData& data);
std::string MemoryContinuityPayload_write_json(const MemoryContinuityPayload& payload);
std::string MemoryContinuityEvent_write_json(const MemoryContinuityEvent& event);

// Readers of JSON text; unknown members are skipped, repeated ones refused.
Result<MemoryContinuityData> MemoryContinuityData_deserialize(JsonTextReader& reader);
Result<MemoryContinuityPayload> MemoryContinuityPayload_deserialize(JsonTextReader& reader);
Result<MemoryContinuityEvent> MemoryContinuityEvent_deserialize(std::string_view text);

}  // namespace orvel
