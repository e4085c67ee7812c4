#pragma once
// A canonical memory read for the Quarn agent through the memory record store:
// the retrieval that the CanonicalMemoryReader of a run or of the memory
// command performs, as the authenticated agent principal it is given.
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_principals.h"
#include "quarn/tools/quarn_memory_read_tool.h"

namespace orvel {

// Refuses any scope but "agent" and any agent but "quarn" with
// "Canonical memory request has the wrong principal scope"; a failed retrieval
// is "Canonical ORVEL Node memory denied or failed: " + cause.
Result<CanonicalMemoryReadResult> read_canonical_memory_through_store(db::Connection& memory_connection,
                                                                      const MemoryPrincipal& principal,
                                                                      const CanonicalMemoryReadRequest& request,
                                                                      std::string_view generated_at);

}  // namespace orvel
