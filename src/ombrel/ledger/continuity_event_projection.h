#pragma once
// The domain read models an appended continuity event updates. Least form until
// the message projections are built: it records nothing and reports no conflict.
#include <optional>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "workspace/workspace_db.h"

namespace orvel {

Result<std::optional<ContinuityConflictReceipt>> apply_continuity_event_projection(
    WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope);

}  // namespace orvel
