#pragma once
// This desktop's agent roster, the built-in agent Quarn and the agents set up
// here, as signed "contacts.agents" events of one stream per account and
// device. An edit publishes nothing by itself: each run compares the roster
// with what the projection says was last published and appends what moved.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/bridges/agents_continuity_quarn.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct AgentContinuityChange {
    std::string agent_id;
    std::string display_name;
    std::string runtime_id;
    std::string relationship;
    std::string updated_at;
    std::string event_type;  // "agent.upserted" or "agent.customized"
    std::optional<std::string> personality;  // Quarn only
    std::optional<std::string> avatar;
    std::optional<std::string> voice;
    std::int64_t revision = 1;
};

Status ensure_agents_table(WorkspaceDatabase& db);

// Trimmed text of 1 to max_scalars scalar values, else "agent continuity <field>
// must contain 1 to <max> characters; contract pack 1.3.0 cannot represent this
// value losslessly".
Result<std::string> require_agent_text(std::string_view field, std::string_view text, std::size_t max_scalars);

// "runtime." and the runtime text as a slug of at most 100 characters;
// "runtime.external" when fewer than two are left.
std::string agent_runtime_id(std::string_view runtime);
// "assistant", "owner", "system" or "external" from a local agent's role.
std::string agent_relationship(std::string_view role);

// "event.orvel.agent." and 24 hex digits naming (agent id, revision, type, time).
std::string agent_continuity_event_id(std::string_view agent_id, std::int64_t revision, std::string_view event_type,
                                      std::string_view updated_at);

// Quarn first (when its door is given and its identity publishable), then the
// local agents that moved, oldest first. A local agent the rules refuse is
// named on stderr and left out.
Result<std::vector<AgentContinuityChange>> collect_local_agent_changes(
    WorkspaceDatabase& db, const AccountAuthority& authority, std::string_view device_id,
    const std::optional<QuarnContinuityAccess>& quarn);

// The number of events appended: 0 when nothing moved, without loading the
// signing key or beginning a transaction.
Result<std::int64_t> sync_agent_continuity(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                           OsKeyringKeyStore& signing_keys, const CapturedAccountAuthority& authority,
                                           const std::optional<QuarnContinuityAccess>& quarn,
                                           const Clock& clock = system_clock());

// The agent list order of the messages snapshot: display name (else entity id)
// lowered in ASCII, then the entity ids' bytes.
bool compare_agent_roster_entries_for_testing(const nlohmann::json& first, const nlohmann::json& second);

// The doorbell preparation's agents step over the process's credential store
// and the installed Quarn door.
ContinuityMaterialiser agents_materialiser();

}  // namespace orvel
