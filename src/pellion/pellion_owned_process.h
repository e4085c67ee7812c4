#pragma once
// One runtime process of a turn: started held, published as owned, and only then let
// run, so that a cancel either meets a process that never ran or one it can end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "pellion/pellion_discovery.h"
#include "platform/process.h"

namespace orvel {

struct PellionRuntime;

// Set (never cleared) by interrupt and stop paths, under the resume gate.
using PellionCancelToken = std::shared_ptr<std::atomic<bool>>;
inline PellionCancelToken new_pellion_cancel_token() { return std::make_shared<std::atomic<bool>>(false); }

struct PellionOwnedProcess {
    PoisonableMutex lock{"Pellion owned-process"};
    std::unique_ptr<platform::OwnedProcess> child;
    std::optional<int> cached_exit_code;
    // Hands the launch's resource reservation back; run when the process is dropped.
    std::function<void()> release_reservation;
    ~PellionOwnedProcess();
};

enum class PellionLaunchPhase { idle, reserved, owned, finished };

struct PellionLaunchState {
    PoisonableMutex lock{"Pellion launch-state"};
    PellionLaunchPhase phase = PellionLaunchPhase::idle;
    std::shared_ptr<PellionOwnedProcess> owned;
    std::condition_variable changed;
    // Guards no data: orders a cancel against the resume.
    PoisonableMutex resume_gate{"Pellion resume gate"};
};

struct PellionLaunched {
    std::shared_ptr<PellionOwnedProcess> owned;
    // The parent ends of the child's standard streams (owned by the process record).
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};
struct PellionLaunchCancelled {};
struct PellionLaunchFailed {
    std::string text;
};
struct PellionLaunchUncertain {
    std::string text;
};
using PellionLaunchOutcome =
    std::variant<PellionLaunched, PellionLaunchCancelled, PellionLaunchFailed, PellionLaunchUncertain>;

struct PellionLaunchRequest {
    PellionCliCommand command;
    PellionCancelToken cancel;
    // Whether the turn's account generation is still the current one.
    std::function<bool()> is_current;
    // The governor's launch reservation: its release, or the "resource_pressure:" text.
    std::function<Result<std::function<void()>>()> reserve;
    // Test seam: runs after the reservation, before the process exists.
    std::function<void()> before_start;
    // Test seam: runs after the process is owned, before the resume gate.
    std::function<void()> before_resume;
};

// The memory limit of one owned tree (ORVEL_PELLION_MEMORY_MAX_MIB; 0 turns it off).
std::optional<std::uint64_t> pellion_owned_tree_memory_limit();

PellionLaunchOutcome launch_pellion_runtime_process(const PellionLaunchRequest& request, PellionLaunchState& state);

// Any phase -> finished, dropping the owned process held by the phase.
void finish_pellion_launch(PellionLaunchState& state);
// Until the phase is owned or finished (at most the limit); the owned process when there is one.
Result<std::shared_ptr<PellionOwnedProcess>> wait_pellion_launch_settled(
    PellionLaunchState& state, std::chrono::milliseconds limit = std::chrono::seconds(3));
// Sets the token under the gate, so a launch past the gate is already owned.
Status cancel_pellion_run_at_resume_gate(PellionLaunchState& state, const PellionCancelToken& cancel);

// SIGTERM, then SIGKILL; fails when the child is not reaped within the deadline. A child
// already exited is not waited for; what it left running is killed.
Status terminate_owned_pellion_runtime_process(PellionOwnedProcess& owned, std::chrono::milliseconds deadline);
Result<int> wait_pellion_runtime_exit(PellionOwnedProcess& owned);
Result<std::optional<int>> poll_pellion_runtime_exit(PellionOwnedProcess& owned);

// Keeps the host from starting anything new, flags every active run (a launch not yet
// resumed never runs) and ends every runtime and job process the app owns (SIGTERM,
// SIGKILL after the grace), so none outlives the app. Never fails;
// sessions and queued work stay in the state file for the next start.
void stop_pellion_runtime_at_exit(PellionRuntime& runtime,
                                  std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

bool is_pellion_account_generation_current(PellionRuntime& runtime, std::string_view account_ref,
                                           std::uint64_t generation);

}  // namespace orvel
