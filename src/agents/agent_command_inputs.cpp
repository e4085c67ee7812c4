#include "agents/agent_command_inputs.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_secret_fields.h"
#include "core/json_text_reader.h"

namespace orvel {

Result<AgentInput> AgentInput_deserialize_value(const nlohmann::json& value) {
    AgentInput in;
    std::array fields{
        value_optional_text_field("id", in.id),
        value_text_field("name", in.name),
        value_text_field("runtime", in.runtime),
        value_optional_text_field("hostId", in.host_id),
        value_text_field("role", in.role),
        value_optional_text_field("soulPath", in.soul_path),
        value_optional_text_field("workingDirectory", in.working_directory),
        value_optional_text_field("messageCommand", in.message_command),
        value_text_field("risk", in.risk),
    };
    TRY(read_value_record(value, "AgentInput", fields, false, true));
    return in;
}

Result<MachineInput> MachineInput_deserialize_value(const nlohmann::json& value) {
    MachineInput in;
    std::array fields{
        value_optional_text_field("id", in.id),
        value_text_field("name", in.name),
        value_text_field("role", in.role),
        value_text_field("os", in.os),
        value_optional_text_field("connectionMode", in.connection_mode),
        value_optional_text_field("sshHost", in.ssh_host),
        value_optional_text_field("accessPassword", in.access_password),
        value_text_list_field("tags", in.tags),
    };
    // The tags are needed in both forms; an array that stops before them is short.
    fields.back().presence = FieldPresence::required;
    redact_found_strings(fields);
    TRY(read_value_record(value, "MachineInput", fields, false, true));
    return in;
}

Result<ProjectInput> ProjectInput_deserialize_value(const nlohmann::json& value) {
    ProjectInput in;
    std::array fields{
        value_optional_text_field("id", in.id),
        value_text_field("name", in.name),
        value_text_field("kind", in.kind),
        value_optional_text_field("sourcePath", in.source_path),
        value_optional_text_field("sourceHost", in.source_host),
        value_optional_text_field("remotePath", in.remote_path),
        value_optional_text_field("url", in.url),
        value_optional_text_field("goalMd", in.goal_md),
        value_optional_text_field("logoRef", in.logo_ref),
        value_optional_text_field("status", in.status),
    };
    TRY(read_value_record(value, "ProjectInput", fields, false, true));
    return in;
}

}  // namespace orvel
