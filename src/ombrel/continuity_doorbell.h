#pragma once
// The continuity doorbell client and the continuity-preparation threads around
// start-up, window close, outbox changes and exit.
#include <string>

#include "core/result.h"

namespace orvel {

// Once per process: "peer sync doorbell is already installed" the second time.
Status install_continuity_doorbell_client(const std::string& device_id);
bool is_continuity_doorbell_installed();

enum class ContinuitySyncReason { start_up, outbox_change, window_close, exit };

// Materialises the signed-in account's pending continuity events and prepares
// the doorbell request for the reason.
Status prepare_continuity_sync_doorbell(ContinuitySyncReason reason);

// "ombrel-exit-sync", waited for at most 750 ms; nothing without a client.
void run_exit_continuity_sync();
// "ombrel-startup-sync", detached; nothing without a client.
void spawn_startup_continuity_sync();
// "ombrel-close-sync", detached; nothing without a client.
void spawn_close_continuity_sync();
// "ombrel-outbox-doorbell", detached, one per call; nothing without a client.
void spawn_outbox_doorbell_sync(std::string wake_key);

}  // namespace orvel
