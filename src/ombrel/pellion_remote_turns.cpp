/*
 * Holds one installed runtime for the process and turns wake requests into passes on a background
 * thread. A wake does nothing until a runtime is installed; after that it hands the shared flags
 * and a thread starter to wake_remote_turn_coordinator. Delayed retries return through the same
 * wake.
 */
#include "ombrel/pellion_remote_turns.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "core/background_start_hold.h"
#include "core/worker_threads.h"

namespace orvel {
namespace {

RemoteTurnCoordinatorFlags coordinator_flags;
std::mutex coordinator_mutex;
std::shared_ptr<PellionRuntime> coordinator_runtime;

RemoteTurnCoordinatorHooks coordinator_hooks() {
    RemoteTurnCoordinatorHooks hooks;
    hooks.drive_pass = drive_pellion_remote_turn_queue;
    hooks.wake = wake_pellion_remote_turn_coordinator;
    // Sleeps on a thread of its own, so the delay holds up neither the pass nor its caller.
    hooks.schedule_retry = [](std::chrono::milliseconds delay) {
        (void)spawn_named_thread("pellion-remote-turn-retry", [delay] {
            std::this_thread::sleep_for(delay);
            wake_pellion_remote_turn_coordinator();
        });
    };
    hooks.write_error_line = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
    return hooks;
}

}  // namespace

// The remote-turn tables are not built yet, so no turn can be left running.
Status repair_pellion_remote_turns_at_startup(WorkspaceDatabase&, PellionRuntime&) { return {}; }

Status install_pellion_remote_turn_coordinator(std::shared_ptr<PellionRuntime> runtime) {
    {
        std::lock_guard lock(coordinator_mutex);
        if (coordinator_runtime) return fail("Pellion remote turn coordinator is already installed");
        coordinator_runtime = std::move(runtime);
    }
    // Called after the lock's scope has closed: the wake takes the same non-recursive mutex and
    // would deadlock inside it.
    wake_pellion_remote_turn_coordinator();
    return {};
}

void wake_pellion_remote_turn_coordinator() {
    {
        std::lock_guard lock(coordinator_mutex);
        if (!coordinator_runtime) return;
    }
    wake_remote_turn_coordinator(coordinator_flags, [] {
        return spawn_named_thread("pellion-remote-turn", [] {
            // Waits on the new thread, so whoever asked for the wake is not blocked.
            wait_for_background_starts();
            run_remote_turn_coordinator_pass(coordinator_flags, coordinator_hooks());
        });
    });
}

// No phone can queue a turn yet: a pass finds no work.
Result<bool> drive_pellion_remote_turn_queue() { return false; }

}  // namespace orvel
