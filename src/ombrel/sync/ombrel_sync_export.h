#pragma once
// The "Ombrel Sync" folder tree below the workspace root: the phone-shared part
// of the account's sync state as plain files (state header, domains, one folder
// per imported agent, the node memory), with an append-only receipt log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/sync/ombrel_member_selection.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kOmbrelSyncFolderName = "Ombrel Sync";
inline constexpr std::string_view kOmbrelExportReceiptLog = "export-receipts.jsonl";

std::string_view ombrel_export_redaction_notice();

std::filesystem::path ombrel_export_root(const std::filesystem::path& workspace_root);

// Writes the tree for every imported agent of the state, appends the receipt
// line, stores the receipt and a workspace receipt. Each file is replaced whole
// (temporary file, then rename), and a symbolic link where one of the export's
// folders should be is refused rather than followed out of the workspace.
Result<OmbrelExportReceipt> export_ombrel_sync_folders(WorkspaceDatabase& db,
                                                       const std::filesystem::path& workspace_root,
                                                       const OmbrelSyncState& state);
// Only the selected members, after the "agents" folder was emptied.
Result<OmbrelExportReceipt> export_ombrel_sync_folders_for_selection(WorkspaceDatabase& db,
                                                                     const std::filesystem::path& workspace_root,
                                                                     OmbrelSyncState state,
                                                                     const OmbrelMemberExportSelection& selection);

// Files below the folder, links followed; what cannot be read counts nothing.
std::uint64_t count_files_recursive(const std::filesystem::path& folder);

struct OmbrelExportStatus {
    std::string export_root;
    bool exists = false;
    std::uint64_t file_count = 0;
    std::optional<OmbrelExportReceipt> latest_receipt;
    std::string updated_at;
};

// exportRoot, exists, fileCount, latestReceipt, redactionPolicy, updatedAt.
nlohmann::ordered_json OmbrelExportStatus_to_json(const OmbrelExportStatus& status);

// The newest stored receipt, else what lies in the folder now. Writes nothing.
OmbrelExportStatus read_ombrel_export_status_of(const std::filesystem::path& workspace_root,
                                                const OmbrelSyncState& state);

}  // namespace orvel
