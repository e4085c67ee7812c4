#pragma once
// Settling, once per start, the session clean-up rows a crash left prepared.
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/workspace_db.h"

namespace orvel {

// The texts of the preserved clean-up work that remains pending; empty when
// everything was settled. Never fails as a whole.
std::vector<std::string> reconcile_account_session_cleanup(const std::filesystem::path& root);
// The same on the caller's connection to orvel.db.
std::vector<std::string> reconcile_account_session_cleanup(WorkspaceDatabase& db);

}  // namespace orvel
