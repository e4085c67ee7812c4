#pragma once
// The records the per-turn context selection passes between its stages: the
// turn as the caller describes it, the prepared fact candidates, the verdict
// on each and the result.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/node/memory_capture_records.h"
#include "memory/store/memory_record.h"

namespace orvel {

struct ProviderComputeCandidate {
    std::string memory_id;
    double score = 0.0;
    std::string detail;  // not read by the selection
};

struct MemoryNodeContextRequest {
    std::string agent_id;
    std::string agent_name;
    std::string runtime_kind;
    std::string conversation_id;
    std::string current_request;
    std::vector<std::string> recent_conversation_lines;
    std::string provider_source;
    std::string provider_compute_status;
    std::string provider_compute_model;
    std::string turn_created_at;
    std::optional<std::string> source_message_id;
    std::optional<std::string> project_id;
    std::optional<ProfileFactCaptureOutcome> background_write_outcome;
    std::optional<std::vector<ProviderComputeCandidate>> provider_compute_candidates;
    std::size_t max_facts = 8;
    std::size_t max_card_chars = 1200;
    bool provider_compute_requested = false;
};

// The newest active boundary of the conversation; facts updated before it
// belong to the cleared history.
struct ContextBoundary {
    std::string boundary_id;
    std::string created_at;
};

struct ContextFactCandidate {
    MemoryRecord record;
    std::string key;
    std::string value;
    std::string source_agent;
    std::string provenance;
    std::string confidence;
    std::string reason;
    std::string scope;
    std::string project_id;
    std::string thread_id;
    std::optional<std::string> embedding_id;
    double similarity = 0.0;
};

struct ContextFactDecision {
    std::string memory_id;
    std::string key;
    std::string reason;
    std::string rejection_reason;  // "" when selected, else the reason
    double score = 0.0;
    double similarity = 0.0;
    bool selected = false;

    bool operator==(const ContextFactDecision&) const = default;
};

inline constexpr std::string_view selected_context_outcome = "selected_orvel_node_context";
inline constexpr std::string_view no_relevant_context_outcome = "no_relevant_orvel_node_context";

// The result without the injection trace; the caller that stores the trace
// attaches it when the card is not empty.
struct MemoryContextSelection {
    std::string card;
    std::string outcome;
    std::vector<ContextFactDecision> selected;
    std::vector<ContextFactDecision> rejected;
};

}  // namespace orvel
