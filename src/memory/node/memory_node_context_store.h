#pragma once
// The per-turn context selection over the account's memory database: its four
// reads, the pure selection, and the injection trace of a non-empty card
// stored as a "memory.injection.trace" event.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// How many live local lexical vectors a turn may compare with: the newest
// by updated_at, equal times by embedding id, highest first.
inline constexpr std::size_t lexical_embedding_index_capacity = 1000;

// The part of the index of the newest 1000 live local lexical vectors that a
// turn reads: the entries of the given source nodes, and the size of the whole index.
struct LexicalEmbeddingIndexSlice {
    LexicalEmbeddingIndex entries;
    std::size_t index_size = 0;
};
Result<LexicalEmbeddingIndexSlice> load_lexical_embedding_index_slice(db::Connection& connection,
                                                                      const std::vector<std::string>& source_node_ids);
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
