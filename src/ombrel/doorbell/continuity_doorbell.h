#pragma once
// The continuity sync preparation and the triggers that ask for it: each pass
// turns the pending local changes into ledger events under the account
// authority transition lock, then rings the doorbell without it so the phone
// wakes and pulls them. Between two batches of a long export the lock goes to
// whoever waits for it first.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/doorbell/continuity_doorbell_client.h"
#include "workspace/workspace_db.h"

namespace orvel {

enum class ContinuitySyncTrigger { startup, sync_now, outbox, window_close, exit };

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

// True when the relay accepted the ring, false when no doorbell client is
// installed (nothing was sent). Without a wake key a fresh UUID names the ring.
Result<bool> prepare_continuity_sync_doorbell(ContinuitySyncTrigger trigger,
                                              std::optional<std::string> wake_key = std::nullopt);

// "ombrel-exit-sync" once per process, waited for at most 750 ms.
void run_exit_continuity_sync();
// "ombrel-startup-sync" once per process, detached.
void spawn_startup_continuity_sync();
// "ombrel-close-sync", detached, one per call.
void spawn_close_continuity_sync();
// "ombrel-outbox-doorbell", detached, one per call; the thread owns the key.
void spawn_outbox_doorbell_sync(std::string wake_key);

}  // namespace orvel
