#pragma once
// The judgement of one profile fact against the user's current turn: is it
// allowed at all (suppression, validity, sensitivity, scope), does a context
// boundary hide it, is it operational noise, and how relevant is it. Pure.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "memory/node/context_selection_records.h"
#include "memory/node/local_lexical_vector.h"

namespace orvel {

using SuppressedFactKeys = std::set<std::string, std::less<>>;
using TurnTime = std::chrono::sys_time<std::chrono::milliseconds>;

// A fact is selected from this score up.
inline constexpr double context_fact_relevance_threshold = 0.45;

ContextFactCandidate build_context_fact_candidate(const MemoryRecord& record,
                                                  const std::optional<LexicalVector>& request_vector,
                                                  const LexicalEmbeddingIndex& index);

ContextFactDecision decide_context_fact_candidate(const MemoryNodeContextRequest& request,
                                                  const ContextFactCandidate& candidate,
                                                  const SuppressedFactKeys& suppressed,
                                                  const std::optional<ContextBoundary>& boundary, TurnTime turn_time);

// "suppressed", "invalid_profile_fact", "blocked_sensitive", "scope_excluded" or nothing.
std::optional<std::string_view> profile_fact_rejection_reason(const MemoryNodeContextRequest& request,
                                                              const ContextFactCandidate& candidate,
                                                              const SuppressedFactKeys& suppressed);
bool is_valid_profile_fact_value(std::string_view key, std::string_view value);
// Stable facts survive a context boundary and are never operational noise.
bool is_stable_profile_key(std::string_view key);
// Whether one of the first eight words of five or more characters of the
// redacted, lower-cased text occurs in the request text.
bool text_shares_request_term(std::string_view text, std::string_view request_text);

}  // namespace orvel
