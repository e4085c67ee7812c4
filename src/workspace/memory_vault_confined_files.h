#pragma once
// Reads and writes of single files inside a local vault folder that never pass
// through a symbolic link: the path is resolved against the vault's real folder,
// must stay below it, and every folder and the file itself are opened without
// following links, so a link swapped in meanwhile makes the call fail instead
// of reaching outside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

// Where a requested file lies below the vault's real folder.
struct ConfinedVaultTarget {
    std::filesystem::path real_root;
    std::vector<std::string> folders;  // below real_root, in order
    std::string file_name;
};

// Nothing when the resolved path leaves the vault (through a link, or because
// it names the root itself); the system's text when the root cannot be resolved.
Result<std::optional<ConfinedVaultTarget>> resolve_confined_vault_target(const std::filesystem::path& root,
                                                                         const std::filesystem::path& path);

// The file's bytes; the system's text on failure (a link met on the way: "Too
// many levels of symbolic links").
Result<std::string> read_confined_vault_file(const ConfinedVaultTarget& target);

// Creates missing folders, writes the bytes to a fresh hidden file beside the
// target, flushes it and renames it over the target, so a crash leaves the old
// content or the new. The system's text on failure.
Status write_confined_vault_file(const ConfinedVaultTarget& target, std::string_view bytes);

// The bytes of a file that is not a link (a link there fails the open).
Result<std::string> read_unlinked_vault_file(const std::filesystem::path& path);

// A new file with these bytes, only where nothing stands yet (a link included).
Status create_new_vault_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvel
