#pragma once
// The memory record: one typed statement of the user's memory with its
// provenance, clock stamp and versioning members, and its JSON forms.
//   text form:  compact JSON in declared member order (what the front end gets);
//   value form: a JSON value whose objects are ordered by key (what is hashed and
//               stored as canonical text in record_json);
//   readers:    the object form (any order, unknown keys skipped, repeated keys
//               refused) or the array form, with positioned error texts.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

class JsonTextReader;

enum class MemoryKind { fact, preference, entity, relationship, project, thread, journal, task, decision, blocker };
enum class MemoryFieldClassification { restricted, standard, sensitive };
enum class MemoryAssertionState { active, corrected, contradicted, suppressed };
enum class MemoryScope { owner, agent };

// The texts of each enumeration, in the order error texts name them.
inline constexpr std::array<std::string_view, 10> memory_kind_names = {
    "fact", "preference", "entity", "relationship", "project", "thread", "journal", "task", "decision", "blocker"};
inline constexpr std::array<std::string_view, 3> memory_field_classification_names = {"restricted", "standard",
                                                                                       "sensitive"};
inline constexpr std::array<std::string_view, 4> memory_assertion_state_names = {"active", "corrected", "contradicted",
                                                                                 "suppressed"};
inline constexpr std::array<std::string_view, 2> memory_scope_names = {"owner", "agent"};

std::string_view memory_kind_to_string(MemoryKind kind);
std::string_view memory_field_classification_to_string(MemoryFieldClassification value);
std::string_view memory_assertion_state_to_string(MemoryAssertionState value);
std::string_view memory_scope_to_string(MemoryScope value);

// From a parsed value: a string naming the value or {"<name>": null}.
Result<MemoryKind> MemoryKind_deserialize_value(const nlohmann::json& value);
Result<MemoryFieldClassification> MemoryFieldClassification_deserialize_value(const nlohmann::json& value);
Result<MemoryAssertionState> MemoryAssertionState_deserialize_value(const nlohmann::json& value);
Result<MemoryScope> MemoryScope_deserialize_value(const nlohmann::json& value);
// From JSON text: the same forms, with the position suffix.
Result<MemoryKind> MemoryKind_deserialize_for_testing(std::string_view text);
Result<MemoryAssertionState> read_memory_assertion_state(JsonTextReader& reader);
// Exact, case-sensitive match of a text alone (stored column values).
std::optional<MemoryKind> memory_kind_from_text(std::string_view text);
std::optional<MemoryAssertionState> memory_assertion_state_from_text(std::string_view text);
std::optional<MemoryFieldClassification> memory_field_classification_from_text(std::string_view text);

struct HybridLogicalClock {
    std::string wall_time;
    std::int64_t counter = 0;
    std::string node_id;

    bool operator==(const HybridLogicalClock&) const = default;
};

struct MemoryProvenance {
    std::string source_kind;
    std::optional<std::string> source_id;
    std::optional<std::string> origin_agent_id;
    std::string origin_device_id;
    std::string captured_at;
    std::vector<std::string> evidence_refs;

    bool operator==(const MemoryProvenance&) const = default;
};

struct MemorySensitiveFields {
    std::string title;
    std::string markdown;
    nlohmann::json data;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> correction_of;

    bool operator==(const MemorySensitiveFields&) const = default;
};

struct MemoryRecord {
    std::string memory_id;
    MemoryKind kind = MemoryKind::fact;
    std::string title;
    std::string markdown;
    nlohmann::json data;
    MemoryFieldClassification field_classification = MemoryFieldClassification::restricted;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    MemoryProvenance provenance;
    double confidence = 0.0;
    std::optional<std::string> fresh_until;
    MemoryAssertionState assertion_state = MemoryAssertionState::active;
    std::optional<std::string> correction_of;
    std::int64_t revision = 0;
    bool tombstone = false;
    HybridLogicalClock hlc;
    std::string origin_device_id;
    std::string event_id;
    std::string content_hash;
    std::string created_at;
    std::string updated_at;

    bool operator==(const MemoryRecord&) const = default;
};

// Value forms (objects ordered by key); a non-finite confidence becomes null.
nlohmann::json hybrid_logical_clock_to_json_value(const HybridLogicalClock& clock);
nlohmann::json memory_provenance_to_json_value(const MemoryProvenance& provenance);
nlohmann::json memory_sensitive_fields_to_json_value(const MemorySensitiveFields& fields);
nlohmann::json memory_record_to_json_value(const MemoryRecord& record);
// A confidence as a JSON value: null when it is not a finite number.
nlohmann::json memory_confidence_to_json_value(double confidence);

// Text forms, members in declared order.
std::string HybridLogicalClock_write_json(const HybridLogicalClock& clock);
std::string write_memory_provenance_json(const MemoryProvenance& provenance);
std::string MemorySensitiveFields_write_json(const MemorySensitiveFields& fields);
std::string MemoryRecord_write_json(const MemoryRecord& record);

// Readers of JSON text (the whole text is one record).
Result<MemoryRecord> MemoryRecord_deserialize(std::string_view text);
Result<MemoryProvenance> MemoryProvenance_deserialize(std::string_view text);
Result<MemorySensitiveFields> MemorySensitiveFields_deserialize(std::string_view text);
// The same readers for a record nested in a larger text.
Result<MemoryProvenance> read_memory_provenance(JsonTextReader& reader);
Result<HybridLogicalClock> read_hybrid_logical_clock(JsonTextReader& reader);

// Field-table entries of the members that several records share.
struct TextField;
TextField memory_provenance_field(MemoryProvenance& target);
TextField memory_assertion_state_field(MemoryAssertionState& target);
TextField hybrid_logical_clock_field(HybridLogicalClock& target);

// The provenance object of a record received as a parsed value (unknown keys skipped).
Result<MemoryProvenance> MemoryProvenance_deserialize_value(const nlohmann::json& value);

// SHA-256 of the canonical text of the 22 members other than contentHash.
Result<std::string> compute_memory_record_content_hash(const MemoryRecord& record);
// The canonical text of the value form, as stored in record_json.
Result<std::string> memory_record_canonical_json(const MemoryRecord& record);

}  // namespace orvel
