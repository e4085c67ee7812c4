#pragma once
// The persona context read from the signed-in account's memory store: the account's
// own P.E.L.L.I.O.N.md (seeded, or upgraded while it still holds the previous
// built-in text), the user profile rendered from its facts, and the memory node's
// context card for the turn. The user's message may be captured as profile facts first.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "memory/node/context_selection_records.h"
#include "pellion/native/pellion_persona_prompt.h"

namespace orvel {

struct ActiveMemorySession;
struct MemoryCommandState;

inline constexpr std::string_view pellion_persona_memory_id = "agent_doc:pellion";
inline constexpr std::string_view pellion_user_message_source_kind = "orvel_desktop.pellion.user_message";

// The built-in persona document: the current text is the one written; the previous
// one only recognises copies nobody edited.
std::string_view pellion_builtin_persona_document();
std::string_view pellion_previous_builtin_persona_document();

// Called while the caller holds the account's memory gate (transition lock and memory
// command state lock); takes no lock of its own. Records written before a failure stay.
Result<PellionPersonaContext> prepare_pellion_persona_context(ActiveMemorySession& session, bool capture,
                                                              std::string_view session_id,
                                                              const std::optional<std::string>& reference,
                                                              std::string_view message,
                                                              MemoryNodeContextRequest request);

// The memory node's record for one Pellion turn.
MemoryNodeContextRequest pellion_memory_turn_request(const PellionPersonaRequest& request);

// Called while the caller holds the memory command state (the prompt is built under it).
PellionPersonaSources pellion_memory_persona_sources(std::shared_ptr<MemoryCommandState> memory);

}  // namespace orvel
