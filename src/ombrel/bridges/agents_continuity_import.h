#pragma once
// The inbound half of the agents bridge: agent events a paired device pushed,
// applied to the agents imported from paired devices or, for Quarn, to its
// identity, once each is its entity's winner. It begins no transaction: it
// runs inside the push's, so a failure here fails the whole push.
#include <optional>
#include <span>
#include <string>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/bridges/agents_continuity_quarn.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ImportedAgentRow {
    std::string name;
    std::string runtime;
    std::string role;
    std::string profile_json;
};

Result<std::optional<ImportedAgentRow>> read_imported_agent(WorkspaceDatabase& db, std::string_view account_ref,
                                                            std::string_view agent_id);

// The string value trimmed, when something is left.
std::optional<std::string> read_trimmed_payload_text(const nlohmann::json& data, std::string_view key);

// Quarn events pass over while no Quarn door is given.
Status import_agent_continuity_events(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> events,
                                      const CapturedAccountAuthority& authority,
                                      const std::optional<QuarnContinuityAccess>& quarn);

}  // namespace orvel
