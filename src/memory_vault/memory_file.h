#pragma once
// Single notes of the workspace vault opened and saved by the memory editor,
// on this computer or on the attached machine over SSH.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "memory/store/memory_command_inputs.h"
#include "memory_vault/memory_vault_records.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

struct MemoryFileSaveResult {
    WorkspaceSnapshot state;
    MemoryFile file;
};

// The read_memory_file command.
Result<MemoryFile> read_memory_file(std::string_view path);
// The save_memory_file command: stale-write check, write, index update, vault
// row and a "Save Memory File" receipt, then the refreshed snapshot.
Result<MemoryFileSaveResult> save_memory_file(const MemoryFileSaveInput& input);

// The trimmed path when it names a Markdown file inside the vault root. Errors:
// "Choose a memory file to load.", "Memory editor only writes Markdown files.",
// "Memory file must stay inside the configured vault root.".
Result<std::string> validate_memory_file_path(std::string_view root, std::string_view path);

// The folder part of a remote path, "." when there is none.
std::string remote_parent_folder(std::string_view path);

// The editor's document for the content, updated now.
MemoryFile build_memory_file(std::string path, std::string relative_path, std::string content,
                             std::vector<std::string> backlinks, std::string source);

}  // namespace orvel
