#pragma once
// The per-turn choice of the profile facts an agent may see, over inputs the
// caller has already read from the account's memory database: the live records
// in store order, the suppressed keys, the active boundary and the embedding
// index. Pure and deterministic for given inputs and turn time; storing the
// injection trace is the caller's step.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "memory/node/context_fact_scoring.h"

namespace orvel {

struct MemoryContextSelectionInputs {
    // Live records, newest updatedAt first, ties by memoryId (the store's order).
    const std::vector<MemoryRecord>* records = nullptr;
    const SuppressedFactKeys* suppressed = nullptr;
    std::optional<ContextBoundary> boundary;
    const LexicalEmbeddingIndex* embedding_index = nullptr;
};

// Everything the injection trace is built from, beside the selection itself.
struct MemoryContextSelectionRun {
    MemoryContextSelection selection;
    std::vector<ContextFactCandidate> candidates;   // newest first
    std::vector<ContextFactDecision> decisions;     // every decision, candidate order
    bool identity_question = false;
    bool request_vector_present = false;
    TurnTime turn_time;
};

// The turn's time, or the clock's when turn_created_at is no RFC 3339 text.
TurnTime resolve_turn_time(std::string_view turn_created_at, const Clock& clock);

// How many records the candidate pool takes: max(12, 4 × min(max_facts, 12)).
std::size_t context_candidate_pool_size(std::size_t max_facts);
// How many facts the card may carry: max(1, min(max_facts, 12)).
std::size_t context_fact_limit(std::size_t max_facts);
// The card budget: max_card_chars, at most 1600, and 1 when it is 0.
std::size_t context_card_character_limit(std::size_t max_card_chars);

bool is_identity_question(std::string_view text);

// Pins user-stated preferred names on identity questions, ranks, removes
// repeats and cuts to the limit; decisions cut off become "selection_limit".
std::vector<ContextFactDecision> finalize_context_fact_selection(const MemoryNodeContextRequest& request,
                                                                 const std::vector<ContextFactCandidate>& candidates,
                                                                 std::vector<ContextFactDecision>& decisions,
                                                                 const SuppressedFactKeys& suppressed,
                                                                 bool identity_question);

MemoryContextSelectionRun select_memory_context(const MemoryNodeContextRequest& request,
                                                const MemoryContextSelectionInputs& inputs, const Clock& clock);

}  // namespace orvel
