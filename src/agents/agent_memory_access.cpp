#include "agents/agent_memory_access.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"

namespace orvel {

std::string normalize_memory_access_mode(std::string_view mode) {
    static constexpr std::array<std::string_view, 4> kModes{"scoped", "private", "full_vault", "shared_mesh"};
    const auto trimmed = trim_unicode_whitespace(mode);
    for (const auto known : kModes)
        if (trimmed == known) return std::string(known);
    return "shared_mesh";
}

Status upsert_memory_agent_link(WorkspaceDatabase& db, const std::string& agent_id, const std::string& mode,
                                const std::vector<std::string>& scopes, const std::string& now) {
    const int enabled = mode == "private" ? 0 : 1;
    return db.run(R"(INSERT INTO memory_agent_links (agent_id, enabled, access_mode, scopes_json, updated_at)
                     VALUES (?1, ?2, ?3, ?4, ?5)
                     ON CONFLICT(agent_id) DO UPDATE SET enabled = excluded.enabled,
                         access_mode = excluded.access_mode, scopes_json = excluded.scopes_json,
                         updated_at = excluded.updated_at)",
                  agent_id, enabled, mode, to_compact_json(nlohmann::json(scopes)), now);
}

Receipt memory_access_receipt(const std::string& agent_name, const std::string& mode, const std::string& now) {
    return Receipt{new_prefixed_id("receipt"), now, "Set Agent Memory Access", agent_name, mode,
                   "ORVEL updated memory/context-manifest.json. Agent runtime mounting still requires a "
                   "runtime-specific action."};
}

}  // namespace orvel
