#pragma once
// Remote turns the phone asked for: start-up repair and the coordinator that
// drives their queue on the thread "pellion-remote-turn".
#include <memory>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionRuntime;

// Marks remote turns left running by a restart as interrupted.
Status repair_pellion_remote_turns_at_startup(WorkspaceDatabase& db, PellionRuntime& runtime);
// Installs the coordinator once (a second install is an error) and wakes it.
Status install_pellion_remote_turn_coordinator(std::shared_ptr<PellionRuntime> runtime);
// Asks for a pass; starts the coordinator thread when none runs.
void wake_pellion_remote_turn_coordinator();
// One pass over the queue: whether more work waits.
Result<bool> drive_pellion_remote_turn_queue();

}  // namespace orvel
