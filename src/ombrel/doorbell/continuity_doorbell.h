#pragma once
// The continuity sync preparation and the triggers that ask for it: each pass
// turns the pending local changes into ledger events, then rings the doorbell
// so the phone wakes and pulls them. One pass runs at a time (see
// continuity_sync_flight.h), and it holds the account authority transition
// lock shared and one batch of a long export at a time, so a command waiting
// for the lock goes between two batches.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/doorbell/continuity_doorbell_client.h"
#include "ombrel/doorbell/continuity_sync_flight.h"
#include "workspace/workspace_db.h"

namespace orvel {

// startup "wake", sync_now "sync_requested", outbox "message_available",
// window_close and exit "state_changed".
ContinuityDoorbellReason continuity_sync_trigger_reason(ContinuitySyncTrigger trigger);

// "doorbell.orvel." and the first 40 hex digits of the SHA-256 of the domain
// text, NUL, the device id, NUL, the wake key: one change rung twice from one
// device carries one idempotency key.
std::string continuity_doorbell_id(std::string_view source_device_id, std::string_view wake_key);

// The domains that keep local changes pending until a sync turns them into
// signed ledger events. Each runs with the authority read under the lock; an
// empty one has nothing pending (its domain fills it in).
using ContinuityMaterialiser = std::function<Status(WorkspaceDatabase&, const AccountAuthority&)>;
struct ContinuityMaterialisers {
    ContinuityMaterialiser vault_metadata;
    ContinuityMaterialiser memory;
    ContinuityMaterialiser projects;
    ContinuityMaterialiser agents;
    ContinuityMaterialiser overwatch;

    bool any() const { return vault_metadata || memory || projects || agents || overwatch; }
};
void install_continuity_materialisers(ContinuityMaterialisers materialisers);
// What is installed now (the pull route runs the same domains before a pull).
ContinuityMaterialisers installed_continuity_materialisers();

// The answer of a pass the quit stopped between two of its batches.
inline constexpr std::string_view kContinuitySyncStoppedAtExit =
    "The continuity sync was stopped by the quit; what it did not reach stays pending";

// One pass over the asks taken together: the pending events materialised once,
// then one ring for each reason among them, named by the wake key of the last
// ask of that reason (a fresh UUID without one). Every ask of a reason gets
// that ring's answer: true when the relay accepted it, false when no doorbell
// client is installed (nothing was sent).
std::vector<Result<bool>> run_continuity_sync_pass(const std::vector<ContinuitySyncAsk>& asks);

// The pass that takes this ask, run here when none runs, else waited for.
Result<bool> prepare_continuity_sync_doorbell(ContinuitySyncTrigger trigger,
                                              std::optional<std::string> wake_key = std::nullopt);
// The asks waiting for the pass after the running one.
std::size_t continuity_sync_asks_kept_for_testing();

// "ombrel-exit-sync" once per process, waited for at most 750 ms.
void run_exit_continuity_sync();
// Sets how long the exit waits instead of 750 ms.
void set_continuity_exit_wait_for_testing(std::chrono::milliseconds longest);
// Whether the exit pass was asked for: the process may end at any moment after,
// so a materialiser then leaves out a store whose opening would write.
bool continuity_exit_begun();
// "ombrel-startup-sync" once per process, detached.
void spawn_startup_continuity_sync();
// A window-close pass ("ombrel-close-sync" when it starts the thread).
void spawn_close_continuity_sync();
// An outbox pass ("ombrel-outbox-doorbell" when it starts the thread); the pass owns the key.
void spawn_outbox_doorbell_sync(std::string wake_key);

}  // namespace orvel
