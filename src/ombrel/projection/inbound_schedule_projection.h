#pragma once
// Where the scheduler takes the "schedules" events the gate lets through. The
// scheduler installs its apply when its worker starts; before that (and in a
// process without it) such an event ends after its head row.
#include <functional>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

using InboundScheduleApply = std::function<Status(WorkspaceDatabase&, const ContinuityEventEnvelope&)>;

// Replaces the installed apply; an empty function removes it.
void install_inbound_schedule_apply(InboundScheduleApply apply);

Status apply_inbound_schedule_continuity_event(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope);

}  // namespace orvel
