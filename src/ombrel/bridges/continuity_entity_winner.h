#pragma once
// Whether an appended event is what the projection chose for its entity: the
// importers apply winners only, so an event that lost the last-writer-wins
// contest never overwrites what won it.
#include <string_view>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// False when the entity has no recorded winner, or another one.
Result<bool> is_continuity_entity_winner(WorkspaceDatabase& db, std::string_view account_ref,
                                         const ContinuityEventEnvelope& envelope);

}  // namespace orvel
