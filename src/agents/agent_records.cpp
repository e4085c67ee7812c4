#include "agents/agent_records.h"

#include <algorithm>

namespace orvel {

std::vector<AgentRecord> merge_imported_agents(std::vector<AgentRecord> local,
                                               const std::vector<OmbrelImportedAgent>& imported) {
    for (const auto& agent : imported) {
        const bool listed = std::any_of(local.begin(), local.end(),
                                        [&agent](const AgentRecord& record) { return record.id == agent.id; });
        if (listed) continue;
        AgentRecord record;
        record.id = agent.id;
        record.name = agent.name;
        record.runtime = agent.runtime;
        record.role = agent.role;
        record.risk = "medium";
        record.status = "synced";
        record.updated_at = agent.updated_at;
        local.push_back(std::move(record));
    }
    std::stable_sort(local.begin(), local.end(),
                     [](const AgentRecord& a, const AgentRecord& b) { return a.name < b.name; });
    return local;
}

Result<std::vector<AgentRecord>> read_agent_records(WorkspaceDatabase& db, const std::optional<std::string>& account_ref,
                                                    const std::vector<OmbrelImportedAgent>& imported) {
    auto local = TRY(read_agent_rows(db, account_ref));
    if (!account_ref) return local;
    return merge_imported_agents(std::move(local), imported);
}

}  // namespace orvel
