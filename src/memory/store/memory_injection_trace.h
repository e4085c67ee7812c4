#pragma once
// The audit record of one memory selection for one prompt: which facts were
// injected and which were rejected and why, what the search did, and the hash
// and length of the card. The memory node stores one per non-empty card as a
// "memory.injection.trace" event; only the newest is read back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

class JsonTextReader;

struct MemoryInjectionTrace {
    std::string trace_id;
    std::string event_id;
    std::string selector_version;
    std::string agent_id;
    std::string agent_name;
    std::string runtime_kind;
    std::string conversation_id;
    std::optional<std::string> source_message_id;
    std::string project_id;
    std::string current_request_hash;
    std::string current_request_label;
    bool orvel_node_enabled = false;
    std::string provider_source;
    bool local_orvel_enabled = false;
    bool honcho_enabled = false;
    std::string honcho_status;
    std::string repository_status;
    bool context_boundary_active = false;
    std::string reset_epoch_id;
    std::vector<std::string> selected_fact_ids;
    std::vector<std::string> rejected_candidate_ids;
    std::vector<std::string> selected_fact_keys;
    std::vector<std::string> selected_reasons;
    std::vector<std::string> selected_source_agents;
    std::vector<std::string> rejection_reasons;
    std::uint64_t selected_local_facts_count = 0;
    std::uint64_t selected_honcho_facts_count = 0;
    std::uint64_t rejected_local_candidates_count = 0;
    std::uint64_t rejected_honcho_candidates_count = 0;
    std::uint64_t reset_suppressed_candidates_count = 0;
    bool vector_search_used = false;
    std::string embedding_provider;
    std::string embedding_version;
    bool true_embedding_available = false;
    std::string active_provider_kind;
    std::string fallback_provider_kind;
    std::string embedding_model_label;
    std::uint64_t embedding_dimension = 0;
    std::uint64_t stale_embedding_count = 0;
    std::string rebuild_status;
    std::string vector_index_status;
    std::string query_text_hash;
    std::vector<std::string> selected_vector_candidate_ids;
    std::vector<std::string> rejected_vector_candidate_ids;
    double top_similarity_score = 0.0;
    std::map<std::string, double> top_score_by_provider;
    std::uint64_t selected_true_embedding_hits_count = 0;
    std::uint64_t selected_lexical_hits_count = 0;
    double vector_threshold_used = 0.0;
    std::string vector_fallback_reason;
    std::uint64_t reset_boundary_vector_filtered_count = 0;
    std::uint64_t suppressed_vector_filtered_count = 0;
    std::string card_hash;
    std::uint64_t final_card_char_count = 0;
    bool provider_compute_used = false;
    bool provider_compute_attempted = false;
    std::string provider_compute_status;
    std::string provider_compute_model;
    std::string provider_compute_fallback_reason;
    std::vector<std::string> selected_provider_compute_candidate_ids;
    std::vector<std::string> rejected_provider_compute_candidate_ids;
    bool honcho_used = false;
    bool injected_into_native_prompt = false;
    bool injected_into_external_bridge_context = false;

    bool operator==(const MemoryInjectionTrace&) const = default;
};

// Compact, the 64 keys in declared order; a non-finite score is written as null.
std::string MemoryInjectionTrace_write_json(const MemoryInjectionTrace& trace);
// The stored form: keys in byte order. A non-finite score is stored as 0, so a
// stored trace always reads back.
nlohmann::json MemoryInjectionTrace_to_json_value(const MemoryInjectionTrace& trace);

// One object (any key order, unknown keys skipped) or an array of the 64 fields.
Result<MemoryInjectionTrace> MemoryInjectionTrace_deserialize(JsonTextReader& reader);
// A whole stored payload: the record, then only white space.
Result<MemoryInjectionTrace> parse_memory_injection_trace_text(std::string_view text);

// Stores the trace as a memory node event; an event id already stored keeps its first trace.
Status insert_memory_injection_trace_event(db::Connection& connection, const MemoryInjectionTrace& trace,
                                           std::string_view created_at);
// The trace of the last stored "memory.injection.trace" event, or nothing.
Result<std::optional<MemoryInjectionTrace>> read_latest_memory_injection_trace(db::Connection& connection);

}  // namespace orvel
