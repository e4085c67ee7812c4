#pragma once
// The memory context card: the block of plain text put into an agent's prompt
// for one turn. Deterministic, byte for byte; it only builds text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/node/context_selection_records.h"

namespace orvel {

// Empty when there is no fact, no recent line and no status note.
std::string render_memory_context_card(const MemoryNodeContextRequest& request,
                                       const std::vector<const ContextFactCandidate*>& selected_facts,
                                       const std::vector<ContextFactDecision>& selected_decisions,
                                       bool identity_question, const std::optional<ContextBoundary>& boundary);

// "Preferred name", "Father", "Source path" ... or the key's words capitalised.
std::string memory_key_display_label(std::string_view key);

}  // namespace orvel
