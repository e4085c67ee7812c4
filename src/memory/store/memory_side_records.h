#pragma once
// The records the memory store keeps beside memory records: version conflicts,
// agent sharing policies, cognition jobs and their outcomes, and receipts, with
// their text forms and the rules their members follow.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "memory/store/memory_record.h"

namespace orvel {

inline constexpr std::string_view optimistic_revision_mismatch_rule = "optimistic-revision-mismatch";
inline constexpr std::string_view revision_hlc_device_event_rule = "revision-hlc-device-event";
inline constexpr std::string_view event_id_content_hash_collision_rule = "event-id-content-hash-collision";

struct MemoryConflict {
    std::string conflict_id;
    std::string memory_id;
    std::string existing_event_id;
    std::string incoming_event_id;
    std::int64_t existing_revision = 0;
    std::int64_t incoming_revision = 0;
    std::string winner_event_id;
    std::string rule;
    std::string created_at;

    bool operator==(const MemoryConflict&) const = default;
};
std::string MemoryConflict_write_json(const MemoryConflict& conflict);

// The ranking of a held and an arriving version of one record ("revision-hlc-device-event").
enum class MemoryVersionWinner { held, arriving };
struct MemoryVersionRanking {
    MemoryVersionWinner winner = MemoryVersionWinner::held;
    bool records_conflict = false;  // false only when a higher arriving revision supersedes
};
// Fails only when a wall time is not a strict time stamp ("left.hlc.wallTime" is
// the arriving version's label, "right.hlc.wallTime" the held one's).
Result<MemoryVersionRanking> rank_memory_versions(const MemoryRecord& held, const MemoryRecord& arriving);

struct MemoryAgentSharePolicy {
    std::string agent_id;
    bool sharing_enabled = false;
    std::vector<std::string> scopes;
    std::int64_t policy_revision = 0;
    std::string updated_by_principal_id;
    std::string updated_by_device_id;
    std::string updated_at;

    bool operator==(const MemoryAgentSharePolicy&) const = default;
};
std::string MemoryAgentSharePolicy_write_json(const MemoryAgentSharePolicy& policy);
nlohmann::json MemoryAgentSharePolicy_serialize(const MemoryAgentSharePolicy& policy);

// The scopes a policy change stores: none when sharing is off; else trimmed,
// blanks dropped, at most 160 bytes each, unique, sorted, at least one, and each
// "all", "kind:<kind>", "memory:<id>" or "project:<id>".
Result<std::vector<std::string>> normalize_memory_share_scopes(bool sharing_enabled,
                                                               const std::vector<std::string>& scopes);
// Only standard records, only while sharing is on, and only under a matching scope.
bool is_record_shared_with_agent(const MemoryAgentSharePolicy& policy, const MemoryRecord& record);

enum class CognitionKind { refresh_freshness, build_retrieval_bundle, project_obsidian };
inline constexpr std::array<std::string_view, 3> cognition_kind_names = {"refresh_freshness", "build_retrieval_bundle",
                                                                         "project_obsidian"};
std::string_view cognition_kind_to_string(CognitionKind kind);
nlohmann::json CognitionKind_serialize_for_testing(CognitionKind kind);
Result<CognitionKind> CognitionKind_deserialize_value(const nlohmann::json& value);
// A stored kind text: "unknown cognition kind in database: <text>".
Result<CognitionKind> parse_stored_cognition_kind(std::string_view text);

struct MemoryReceipt {
    std::string receipt_id;
    std::string action;
    std::string status;
    std::optional<std::string> target_id;
    std::optional<std::string> input_hash;
    std::optional<std::string> output_hash;
    nlohmann::json proof;
    std::string created_at;

    bool operator==(const MemoryReceipt&) const = default;
};
std::string MemoryReceipt_write_json(const MemoryReceipt& receipt);

struct CognitionJob {
    std::string job_id;
    std::string agent_id;
    CognitionKind kind = CognitionKind::refresh_freshness;
    nlohmann::json payload;
    std::string input_hash;
    std::string status;
    std::optional<nlohmann::json> output;
    std::optional<std::string> output_hash;
    std::optional<std::string> receipt_id;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error;

    bool operator==(const CognitionJob&) const = default;
};
std::string CognitionJob_write_json(const CognitionJob& job);

struct CognitionJobOutcome {
    std::string job_id;
    std::string status;
    std::optional<CognitionJob> job;
    std::optional<MemoryReceipt> receipt;
    std::optional<std::string> error;
};
std::string CognitionJobOutcome_write_json(const CognitionJobOutcome& outcome);

}  // namespace orvel
