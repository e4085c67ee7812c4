#include "ombrel/continuity_doorbell.h"

#include <atomic>
#include <chrono>

#include "core/background_start_hold.h"
#include "core/worker_threads.h"

namespace orvel {
namespace {

std::atomic<bool> doorbell_installed{false};

void spawn_preparation(const char* name, ContinuitySyncReason reason) {
    if (!doorbell_installed.load()) return;
    // A preparation that fails, or a thread that cannot start, is dropped.
    (void)spawn_named_thread(name, [reason] {
        wait_for_background_starts();
        (void)prepare_continuity_sync_doorbell(reason);
    });
}

}  // namespace

Status install_continuity_doorbell_client(const std::string&) {
    if (doorbell_installed.exchange(true)) return fail("peer sync doorbell is already installed");
    return {};
}

bool is_continuity_doorbell_installed() { return doorbell_installed.load(); }

// The continuity ledger is not built yet, so there is never anything to prepare.
Status prepare_continuity_sync_doorbell(ContinuitySyncReason) { return {}; }

void run_exit_continuity_sync() {
    if (!doorbell_installed.load()) return;
    run_named_thread_bounded("ombrel-exit-sync",
                             [] { (void)prepare_continuity_sync_doorbell(ContinuitySyncReason::exit); },
                             std::chrono::milliseconds(750), std::chrono::milliseconds(10));
}

void spawn_startup_continuity_sync() { spawn_preparation("ombrel-startup-sync", ContinuitySyncReason::start_up); }

void spawn_close_continuity_sync() { spawn_preparation("ombrel-close-sync", ContinuitySyncReason::window_close); }

// The wake key has no use until the relay exists; the thread owns it meanwhile.
void spawn_outbox_doorbell_sync(std::string wake_key) {
    if (!doorbell_installed.load()) return;
    (void)spawn_named_thread("ombrel-outbox-doorbell", [key = std::move(wake_key)] {
        (void)key;
        (void)prepare_continuity_sync_doorbell(ContinuitySyncReason::outbox_change);
    });
}

}  // namespace orvel
