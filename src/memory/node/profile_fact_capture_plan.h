#pragma once
// The decision on one profile fact candidate and, when it is accepted, the
// exact writes it leads to (record, edge, embedding, event), computed without
// touching the database so the node store only executes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "memory/node/memory_capture_records.h"
#include "memory/store/memory_record.h"

namespace orvel {

// Canonical key and redacted value of a candidate that passed the checks
// made before the existing record is read.
struct CheckedProfileFact {
    std::string key;
    std::string value;
};

// A skipped or blocked outcome ("invalid_candidate", "secret_or_sensitive_excluded",
// "preferred_name_requires_user_statement"), or the checked fact.
std::variant<ProfileFactCaptureOutcome, CheckedProfileFact> check_profile_fact_candidate(
    const ProfileFactCaptureTurn& turn, const ProfileFactCandidate& candidate);

// The existing (projected) record is live and holds the value, ASCII case ignored.
bool is_duplicate_profile_fact(std::string_view value, const MemoryRecord& existing);

MemoryKind memory_kind_for_profile_fact(std::string_view key, std::string_view category);

struct ProfileFactWrite {
    MemoryRecord record;                          // contentHash left for the store
    std::optional<std::int64_t> expected_revision;
    std::string agent_node_id;
    nlohmann::json edge_payload;                  // {"projectId", "sourceMessageId"}
    nlohmann::json event_payload;                 // of "profile.fact.updated"
    std::string receipt_id;
    ProfileFactCaptureOutcome outcome;            // accepted
};

// The writes of an accepted fact; `existing` is the stored record after the
// display projection, when there is one.
ProfileFactWrite plan_profile_fact_write(const ProfileFactCaptureTurn& turn, const ProfileFactCandidate& candidate,
                                         const CheckedProfileFact& fact, const std::optional<MemoryRecord>& existing,
                                         const Clock& clock);

}  // namespace orvel
