#pragma once
// The vault notes and receipts that belong in an agent's context for one
// request, chosen from what the workspace snapshot already holds. Writes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "memory/store/memory_command_inputs.h"
#include "memory_vault/memory_vault_records.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// The build_memory_context_package command: reads the snapshot, then
// assemble_memory_context_package.
Result<MemoryContextPackage> build_memory_context_package(const MemoryContextRequest& request);

// The package for a request over a snapshot, generated at the given time.
MemoryContextPackage assemble_memory_context_package(const MemoryContextRequest& request,
                                                     const WorkspaceSnapshot& snapshot, std::string generated_at);

bool note_matches_access(const MemoryNote& note, std::string_view access_mode, const std::vector<std::string>& scopes);
// Nothing when the note is left out (no term hits anywhere).
std::optional<std::int64_t> score_note_for_terms(const std::vector<std::string>& terms, const MemoryNote& note);
bool term_matches_note(std::string_view term, const MemoryNote& note);
std::string context_reference_reason(const MemoryNote& note, const std::vector<std::string>& terms, std::int64_t score);

}  // namespace orvel
