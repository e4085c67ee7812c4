#pragma once
// The inputs of save_agent, save_machine and save_project as the commands
// receive them: an object keyed by field name or an array of the fields in
// order. Every position of the array form is needed; an optional text may be
// null there and absent from the object. Only presence and JSON kinds are
// checked here; what the values mean is the commands' concern.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct AgentInput {
    std::optional<std::string> id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;
    std::string role;
    std::optional<std::string> soul_path;
    std::optional<std::string> working_directory;
    std::optional<std::string> message_command;
    std::string risk;
};

struct MachineInput {
    std::optional<std::string> id;
    std::string name;
    std::string role;
    std::string os;
    std::optional<std::string> connection_mode;
    std::optional<std::string> ssh_host;
    std::optional<std::string> access_password;
    std::vector<std::string> tags;
};

struct ProjectInput {
    std::optional<std::string> id;
    std::string name;
    std::string kind;
    std::optional<std::string> source_path;
    std::optional<std::string> source_host;
    std::optional<std::string> remote_path;
    std::optional<std::string> url;
    std::optional<std::string> goal_md;
    std::optional<std::string> logo_ref;
    std::optional<std::string> status;
};

Result<AgentInput> AgentInput_deserialize_value(const nlohmann::json& value);
// A machine's access password never appears in an error: a string found in
// the wrong place reads as `string "[redacted]"`.
Result<MachineInput> MachineInput_deserialize_value(const nlohmann::json& value);
Result<ProjectInput> ProjectInput_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
