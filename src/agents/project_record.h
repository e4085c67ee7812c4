#pragma once
// One row of the projects table in memory, as the save writes it and the
// workspace snapshot reads it.
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace orvel
