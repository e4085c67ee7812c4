#include "agents/agent_row_upsert.h"

#include "core/ids.h"
#include "core/text.h"

namespace orvel {

Result<std::string> upsert_agent_row(WorkspaceDatabase& db, const AgentInput& input, const std::string& now) {
    const std::string id = input.id ? *input.id : new_prefixed_id("agent");
    const auto trimmed = [](const std::string& text) { return std::string(trim_unicode_whitespace(text)); };
    TRY(db.run(R"(INSERT INTO agents (id, name, runtime, host_id, role, soul_path, working_directory, message_command,
                                      risk, status, updated_at)
                  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
                  ON CONFLICT(id) DO UPDATE SET name = excluded.name, runtime = excluded.runtime,
                      host_id = excluded.host_id, role = excluded.role, soul_path = excluded.soul_path,
                      working_directory = excluded.working_directory, message_command = excluded.message_command,
                      risk = excluded.risk, status = excluded.status, updated_at = excluded.updated_at)",
               id, trimmed(input.name), trimmed(input.runtime), non_empty_trimmed(input.host_id), trimmed(input.role),
               non_empty_trimmed(input.soul_path), non_empty_trimmed(input.working_directory),
               non_empty_trimmed(input.message_command), trimmed(input.risk), std::string("registered"), now));
    return id;
}

}  // namespace orvel
