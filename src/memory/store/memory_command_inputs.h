#pragma once
// The records the memory commands take as arguments, decoded from the parsed
// JSON value of their argument key, and the results they answer with.
// Object form: members visited in ascending byte order of keys, the first
// failure wins; array form: the members in declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "memory/store/memory_continuity_signing.h"
#include "memory/store/memory_record.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

struct MemoryRecordMutation {
    std::optional<std::string> memory_id;
    MemoryKind kind = MemoryKind::fact;
    std::string title;
    std::string markdown;
    nlohmann::json data;
    MemoryFieldClassification field_classification = MemoryFieldClassification::restricted;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    double confidence = 0.0;
    std::optional<std::string> fresh_until;
    MemoryAssertionState assertion_state = MemoryAssertionState::active;
    std::optional<std::string> correction_of;
    bool tombstone = false;
    std::int64_t expected_revision = 0;
};

struct MemoryRetrievalRequest {
    std::string query;
    MemoryScope scope = MemoryScope::owner;
    std::vector<std::string> project_ids;
    std::vector<std::string> thread_ids;
    std::vector<MemoryKind> kinds;
    std::vector<std::string> tags;
    bool include_contradicted = false;
    std::uint64_t limit = 0;
};

struct MemoryPolicyMutationRequest {
    bool sharing_enabled = false;
    std::vector<std::string> scopes;
    std::int64_t expected_revision = 0;
};

struct CognitionJobRequest {
    std::string job_id;
    CognitionKind kind = CognitionKind::refresh_freshness;
    nlohmann::json payload;
};

struct MemoryFileSaveInput {
    std::string path;
    std::string content;
    std::optional<std::string> previous_hash;
};

struct MemoryVaultInput {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> connector_kind;
    std::optional<std::string> machine_id;
    std::string root_path;
};

struct MemoryContextRequest {
    std::string query;
    std::optional<std::string> agent_id;
    std::optional<std::string> project;
};

// Each takes the argument's value: an object, an array, or anything else
// ("invalid type: <found>, expected struct <Name>").
Result<MemoryRecordMutation> MemoryRecordMutation_deserialize_value(const nlohmann::json& value);
Result<MemoryRetrievalRequest> MemoryRetrievalRequest_deserialize_value(const nlohmann::json& value);
Result<MemoryPolicyMutationRequest> MemoryPolicyMutationRequest_deserialize_value(const nlohmann::json& value);
Result<CognitionJobRequest> CognitionJobRequest_deserialize_value(const nlohmann::json& value);
Result<MemoryContinuitySigningContext> MemoryContinuitySigningContext_deserialize_value(const nlohmann::json& value);
Result<MemoryFileSaveInput> MemoryFileSaveInput_deserialize_value(const nlohmann::json& value);
Result<MemoryVaultInput> MemoryVaultInput_deserialize_value(const nlohmann::json& value);
Result<MemoryContextRequest> MemoryContextRequest_deserialize_value(const nlohmann::json& value);

// The request object the policy receipt hashes, scopes as received.
nlohmann::json memory_policy_mutation_request_to_json_value(const MemoryPolicyMutationRequest& request);

// The `limit` of run_memory_cognition: absent or null is 20; a negative or
// fractional number is refused. The run then takes 0 as 1 and caps at 100.
Result<std::uint64_t> decode_memory_cognition_limit(const nlohmann::json* value);
std::uint64_t effective_memory_cognition_limit(std::uint64_t requested);

struct MemoryWriteOutcome {
    bool applied = false;
    bool idempotent = false;
    std::optional<std::string> conflict_id;
    MemoryRecord record;
    MemoryReceipt receipt;
};

struct CognitionRunOutcome {
    std::vector<CognitionJobOutcome> results;
    std::vector<CognitionJob> completed;
    std::vector<MemoryReceipt> receipts;
};

struct MemoryRetrievalBundle {
    std::string query;
    MemoryScope scope = MemoryScope::owner;
    std::string agent_id;
    std::vector<MemoryRecord> records;
    std::vector<std::string> omitted_memory_ids;
    MemoryReceipt receipt;
    std::string generated_at;
};

std::string MemoryWriteOutcome_write_json(const MemoryWriteOutcome& outcome);
std::string CognitionRunOutcome_write_json(const CognitionRunOutcome& outcome);
std::string MemoryRetrievalBundle_write_json(const MemoryRetrievalBundle& bundle);

}  // namespace orvel
