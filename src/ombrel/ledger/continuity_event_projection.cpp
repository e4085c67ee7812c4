/*
 * Returns an empty optional for every event and reads neither argument, so callers see success
 * without a conflict.
 */
#include "ombrel/ledger/continuity_event_projection.h"

namespace orvel {

Result<std::optional<ContinuityConflictReceipt>> apply_continuity_event_projection(WorkspaceDatabase&,
                                                                                   const ContinuityEventEnvelope&) {
    return std::nullopt;
}

}  // namespace orvel
