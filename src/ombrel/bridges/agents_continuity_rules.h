#pragma once
// The rules every "contacts.agents" agent event meets: the ledger checks a
// pushed one with them before it is appended, the import again before it is
// applied, and this desktop's own agent events meet them by construction.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"

namespace orvel {

// The agent id itself when it begins "agent.", else "agent." and the id.
std::string agent_entity_id(std::string_view agent_id);

// The trimmed "agentId" when it is a string with something left, else
// "continuity agent requires payload.data.agentId".
Result<std::string> require_payload_agent_id(const nlohmann::json& data);

// Ok, or the text of the first rule the event breaks. Reads the envelope only.
Status validate_continuity_agent_event(const ContinuityEventEnvelope& envelope);

}  // namespace orvel
