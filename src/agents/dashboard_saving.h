#pragma once
// The row of save_dashboard and the one upsert every dashboard write goes
// through (a save, or a route a repair or a window opening committed).
#include <string>

#include "agents/dashboard_input.h"
#include "core/result.h"
#include "workspace/dashboard_records.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Texts trimmed; the id exactly as sent or a new "dashboard-" id; a blank host
// is none, a blank source "manual"; status "saved". A blank URL:
// "Dashboard URL is required.". The URL is not parsed here.
Result<DashboardRecord> clean_dashboard_input(const DashboardInput& input, const std::string& now);

// Inserts the nine columns, or on the same id replaces every other column.
Status upsert_dashboard_row(WorkspaceDatabase& db, const DashboardRecord& dashboard);

}  // namespace orvel
