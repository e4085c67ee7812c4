#pragma once
// The ranked bundle of shared records an authenticated agent retrieves for a
// query, with its "memory.retrieve" receipt.
#include <optional>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_principals.h"

namespace orvel {

// Project and thread ids must be identifiers; tags 1 to 60 bytes, as received.
Status validate_memory_retrieval_filters(const MemoryRetrievalRequest& request);

// The request's limit, clamped to 1..100.
std::uint64_t clamp_memory_retrieval_limit(std::uint64_t requested);

Result<MemoryRetrievalBundle> retrieve_canonical_memory_bundle(db::Connection& connection,
                                                               const std::optional<MemoryPrincipal>& principal,
                                                               MemoryRetrievalRequest request,
                                                               std::string_view generated_at);

}  // namespace orvel
