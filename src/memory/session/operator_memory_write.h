#pragma once
// Memory the desktop itself writes and reads on the active session: the user's
// edits from the front end as complete records, the retrieval bundle the
// built-in agent may see, and the claim of memory written before memory was
// bound to an account.
#include <string_view>

#include "core/result.h"
#include "memory/memory_command_state.h"
#include "memory/store/memory_command_inputs.h"

namespace orvel {

inline constexpr std::string_view operator_memory_source_kind = "orvel_desktop_operator";

// The mutation as a whole record under the owner's identity, written with its
// expected revision; sensitive content is sealed. `now` is RFC 3339 UTC with
// milliseconds.
Result<MemoryWriteOutcome> apply_memory_record_mutation(ActiveMemorySession& session, MemoryRecordMutation mutation,
                                                        std::string_view now);

// The same with the current time, for a caller already inside the gate.
Result<MemoryWriteOutcome> write_session_memory_record(ActiveMemorySession& session, MemoryRecordMutation mutation);

// The bundle the store grants the agent principal, whatever the request asks.
Result<MemoryRetrievalBundle> retrieve_memory_bundle(MemoryCommandState& state, MemoryRetrievalRequest request);

}  // namespace orvel
