#pragma once
// What the projection hands the scheduler of accepted "schedules" events: this desktop's own echo records its time, and a
// schedule made elsewhere is kept as read-only metadata that never runs here.
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

Status receive_schedule_continuity_event(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope);

}  // namespace orvel
