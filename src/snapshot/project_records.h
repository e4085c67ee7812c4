#pragma once
// Projects of the signed-in account (table projects).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ProjectRecord {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::string> source_path;
    std::optional<std::string> source_host;
    std::optional<std::string> remote_path;
    std::optional<std::string> url;
    std::optional<std::string> goal_md;
    std::optional<std::string> logo_ref;
    std::string status;
    std::string owner_account_ref;
    std::int64_t revision = 1;
    std::string origin_device_id;
    std::string source_device_id;
    std::string updated_at;

    bool operator==(const ProjectRecord&) const = default;
};

// The live (not tombstoned) projects owned by the active account, by name in
// byte order; empty when nobody is signed in. Authority errors pass through.
Result<std::vector<ProjectRecord>> read_owned_projects(WorkspaceDatabase& db);

}  // namespace orvel
