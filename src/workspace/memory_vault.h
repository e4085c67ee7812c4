#pragma once
// The memory vault row and the folder it points at: the default vault inside
// the workspace, the scaffolding a local vault gets, and the row's upsert.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "workspace/memory_vault_record.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

inline constexpr std::string_view kMemoryVaultIndexNoteName = "ORVEL OS Context Index.md";
// The 200-byte index note written into a local vault that has none.
extern const std::string_view kMemoryVaultIndexNoteText;

// <root>/memory/vault, ready, empty index, updated now. Writes nothing.
MemoryVault build_default_memory_vault(const std::filesystem::path& root);

// <root>/memory/context-manifest.json as text.
std::string memory_context_manifest_path(const std::filesystem::path& root);

// When memory_vault has no 'default' row: creates the vault folder and its
// scaffolding, then upserts the default row.
// Failure: "Unable to create memory vault at <path>: <cause>".
Status ensure_default_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& root);

// The ".obsidian" folder and the index note; an entry already at the note's
// name (a link included) is left alone, so nothing is written through a link.
Status ensure_vault_scaffolding(const std::filesystem::path& folder);

// Insert of the ten columns; an existing id gets every other column replaced.
Status upsert_memory_vault(WorkspaceDatabase& db, const MemoryVault& vault);

// The machine whose id is exactly id, else "Unknown machine id: <id>".
Result<MachineRecord> find_machine_by_id(const std::vector<MachineRecord>& machines, std::string_view id);

// The SSH target of the machine that holds an attached vault. Errors:
// "Attached-machine vault is missing a machine id.", "Unknown machine id: <id>",
// "Attached-machine vault requires an SSH target.".
Result<std::string> attached_vault_ssh_target(const MemoryVault& vault, const std::vector<MachineRecord>& machines);

// "<machine name> Vault" for a known machine, else "ORVEL Vault".
std::string default_memory_vault_name(const std::optional<std::string>& machine_id,
                                      const std::vector<MachineRecord>& machines);

// "~", "~/x" and "~\x" under the home folder; any other text unchanged.
// Errors: "Choose an Obsidian vault path.", "Unable to resolve home directory".
Result<std::filesystem::path> expand_vault_root_path(std::string_view root_text);

}  // namespace orvel
