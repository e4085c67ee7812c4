#pragma once
// Dashboards (table dashboards).
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct DashboardRecord {
    std::string id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;
    std::string url;
    std::string route_mode;
    std::string source;
    std::string status;
    std::string updated_at;

    bool operator==(const DashboardRecord&) const = default;
};

// Every dashboard, by name and then url.
Result<std::vector<DashboardRecord>> read_dashboard_rows(WorkspaceDatabase& db);

}  // namespace orvel
