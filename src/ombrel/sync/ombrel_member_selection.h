#pragma once
// Which of the phone's members (the account's imported agents) the sync-folder
// export includes. Nothing stored means every member; the first pair or unpair
// stores a selection, and the account stays scoped from then on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OmbrelMemberExportSelection {
    bool scoped = false;
    std::vector<std::string> included_member_ids;
    std::optional<std::string> updated_at;
};

// scoped, includedMemberIds, updatedAt.
nlohmann::ordered_json OmbrelMemberExportSelection_to_json(const OmbrelMemberExportSelection& selection);

// Trimmed of white space, 1 to 128 bytes, no C0 or C1 control character.
Result<std::string> validate_ombrel_member_id(std::string_view member_id);

// Nothing when no selection is stored or nobody is signed in.
Result<std::optional<OmbrelMemberExportSelection>> read_member_export_selection(WorkspaceDatabase& db);
// Written sorted without duplicates, stamped now in whole seconds.
Result<OmbrelMemberExportSelection> store_member_export_selection(WorkspaceDatabase& db,
                                                                  std::vector<std::string> member_ids);

// The read and the store of one change share one immediate transaction, so two
// changes at once both land.
Result<OmbrelMemberExportSelection> pair_ombrel_member(WorkspaceDatabase& db, std::string_view member_id);
Result<OmbrelMemberExportSelection> unpair_ombrel_member(WorkspaceDatabase& db, std::string_view member_id);
// The stored selection, or the unscoped one.
Result<OmbrelMemberExportSelection> read_ombrel_member_export_selection(WorkspaceDatabase& db);

}  // namespace orvel
