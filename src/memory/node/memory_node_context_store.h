#pragma once
// The per-turn context selection over the account's memory database: its four
// reads, the pure selection, and the injection trace of a non-empty card
// stored as a "memory.injection.trace" event.
#include <optional>

#include "core/database.h"
#include "core/result.h"
#include "memory/node/context_selection_records.h"
#include "memory/node/local_lexical_vector.h"
#include "memory/node/memory_context_selection.h"
#include "memory/store/memory_injection_trace.h"

namespace orvel {

struct MemoryNodeContextResult {
    MemoryContextSelection selection;
    std::optional<MemoryInjectionTrace> trace;  // only for a non-empty card
};

// The newest 1000 live local lexical vectors, by source node id.
Result<LexicalEmbeddingIndex> load_lexical_embedding_index(db::Connection& connection);
// The newest active boundary of the conversation, if any.
Result<std::optional<ContextBoundary>> read_active_context_boundary(db::Connection& connection,
                                                                    std::string_view conversation_id);

// The trace of one selection run; the stale-embedding count is read from the store.
Result<MemoryInjectionTrace> build_memory_injection_trace(db::Connection& connection,
                                                          const MemoryNodeContextRequest& request,
                                                          const MemoryContextSelectionRun& run,
                                                          const std::optional<ContextBoundary>& boundary,
                                                          std::size_t embedding_index_size);

Result<MemoryNodeContextResult> select_memory_node_context(db::Connection& connection,
                                                           const MemoryNodeContextRequest& request);

}  // namespace orvel
