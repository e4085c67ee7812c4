#pragma once
// Remote turns the phone asked for: the start-up (and sign-in) repair that brings
// the durable rows back to the truth, and the process-wide coordinator that runs
// one bounded pass at a time on the thread "pellion-remote-turn".
#include <memory>
#include <string_view>

#include "core/result.h"
#include "ombrel/pellion/pellion_bridge_steps.h"
#include "ombrel/pellion/pellion_runtime_host.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionRuntime;
class OsKeyringKeyStore;
class Clock;

// Settles fenced cancellations, ends stale running turns, exports outcomes the
// runtime host still knows, marks the rest "interrupted_by_restart" and catches up
// on the phone's stored events. Turns this process launched are left running (a
// sign-in repair meets them still at work), unless their trust went stale: those
// are stopped first.
Status repair_pellion_remote_turns_at_startup(WorkspaceDatabase& db, PellionRuntime& runtime);
// The same over a given host, keys and clock.
Status repair_pellion_remote_turns(WorkspaceDatabase& db, PellionRemoteTurnHost* host,
                                   OsKeyringKeyStore& signing_keys, OsKeyringKeyStore& data_keys, const Clock& clock,
                                   const PellionDoorbell& ring = pellion_outbox_doorbell());

// Installs the coordinator once (a second install is an error) and wakes it.
Status install_pellion_remote_turn_coordinator(std::shared_ptr<PellionRuntime> runtime);
// Asks for a pass; starts the coordinator thread when none runs. Never blocks.
void wake_pellion_remote_turn_coordinator();
bool is_pellion_remote_turn_coordinator_installed();
// The host over the installed runtime; null before the install.
std::shared_ptr<PellionRemoteTurnHost> installed_pellion_remote_turn_host();
// One pass over the queue with the process's workspace and keys: whether more work waits.
Result<bool> drive_pellion_remote_turn_queue(PellionRemoteTurnHost& host);

// Request ids this process launched on its runtime host and has not yet seen end.
void note_pellion_remote_turn_launched(std::string_view request_id);
void note_pellion_remote_turn_ended(std::string_view request_id);
bool is_pellion_remote_turn_launched_here(std::string_view request_id);

}  // namespace orvel
