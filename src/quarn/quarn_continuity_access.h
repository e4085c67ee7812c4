#pragma once
// Quarn's side of the agents continuity bridge: its identity as the bridge
// reads it, opened for the session, and read and rewritten on the connection of
// a push that is applying a phone's change to it.
#include <memory>

#include "core/result.h"
#include "ombrel/bridges/agents_continuity_quarn.h"

namespace orvel {

struct QuarnCommandState;

QuarnContinuityAccess quarn_continuity_access(const QuarnCommandState& state);

// Start-up's step: the Quarn continuity bridge and its door to the identity.
Status install_quarn_agent_continuity(std::shared_ptr<QuarnCommandState> state);

}  // namespace orvel
