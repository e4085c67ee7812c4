#pragma once
// The memory vault record (table memory_vault; the system uses the row 'default').
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MemoryVault {
    std::string id;
    std::string name;
    std::string connector_kind;
    std::optional<std::string> machine_id;
    std::string root_path;
    std::string status;
    std::int64_t note_count = 0;
    std::int64_t link_count = 0;
    std::optional<std::string> manifest_path;
    std::string updated_at;

    bool operator==(const MemoryVault&) const = default;
};

// The 'default' row, or the vault the system would create by default when there
// is none (nothing is written then).
Result<MemoryVault> read_default_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& root);

}  // namespace orvel
