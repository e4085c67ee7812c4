#pragma once
// The shared state of the Pellion runtime host, its locks and the account-scoped
// access every operation for the signed-in account goes through.
//
// Lock order, outermost first (a lower lock is never held while a higher one is taken):
//   submission gate -> account authority transition -> memory command state -> state lock
//   -> {generation, active-run, fence} one at a time.
// The background-job lock and the state lock are never held together; the
// background-job scanner lock is held for a whole scan and takes them one at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_records.h"
#include "pellion/pellion_state_file.h"
#include "pellion/pellion_status_cache.h"

namespace orvel {

struct MemoryCommandState;
struct PellionOwnedProcess;
struct PellionTurnHost;
std::shared_ptr<PellionTurnHost> new_pellion_turn_host(const std::filesystem::path& state_file);

// What a poisoned lock of the host reports.
namespace pellion_poisoned {
inline constexpr std::string_view submission_gate = "Pellion submission gate was poisoned.";
inline constexpr std::string_view state = "Pellion state lock was poisoned.";
inline constexpr std::string_view active_run = "Pellion process lock was poisoned.";
inline constexpr std::string_view active_run_on_delete = "Pellion run lock was poisoned.";
inline constexpr std::string_view generation = "Pellion generation lock was poisoned.";
inline constexpr std::string_view background_job = "Pellion background-job lock was poisoned.";
inline constexpr std::string_view background_job_scanner = "Pellion background-job scanner lock was poisoned.";
inline constexpr std::string_view consent = "Pellion consent lock was poisoned.";
inline constexpr std::string_view fence = "Pellion continuity cancellation fence was poisoned.";
inline constexpr std::string_view launch_state = "Pellion launch-state lock was poisoned.";
inline constexpr std::string_view resume_gate = "Pellion resume gate was poisoned.";
inline constexpr std::string_view owned_process = "Pellion owned-process lock was poisoned.";
inline constexpr std::string_view resource_governor = "ORVEL resource governor was poisoned.";
inline constexpr std::string_view authority_transition = "account authority transition lock is poisoned";
inline constexpr std::string_view memory_command_state = "memory command state lock is poisoned";
}  // namespace pellion_poisoned

// Takes the lock, reporting a poisoned one with the host's own text.
Result<PoisonableMutex::Guard> lock_pellion(PoisonableMutex& mutex, std::string_view poisoned_text);

// Shared: turn threads keep the host alive while they run.
struct PellionRuntime : std::enable_shared_from_this<PellionRuntime> {
    std::filesystem::path workspace_root;
    PellionStatePaths paths;
    std::shared_ptr<MemoryCommandState> memory;
    std::atomic<bool> stopping{false};

    PoisonableMutex submission_gate{"Pellion submission gate"};
    // Guards `store` (and through it state.json).
    PoisonableMutex state_lock{"Pellion state"};
    PellionStore store;

    PoisonableMutex generation_lock{"Pellion generation"};
    std::map<std::string, std::uint64_t> account_generations;

    PoisonableMutex active_run_lock{"Pellion process"};
    PoisonableMutex background_job_lock{"Pellion background-job"};
    // The one background job that may run at a time, by job id; guarded by background_job_lock.
    struct RunningBackgroundJob {
        std::string owner_account_ref;
        std::string session_id;
        std::shared_ptr<PellionOwnedProcess> process;
    };
    std::map<std::string, RunningBackgroundJob> running_background_jobs;
    // How long a job's "minute" of time limit lasts (shorter in tests).
    std::chrono::milliseconds background_job_minute{60'000};
    PoisonableMutex background_job_scanner_lock{"Pellion background-job scanner"};
    // The sessions whose request scanner runs: one scanner a session.
    std::mutex request_scanners_mutex;
    std::set<std::string> request_scanner_sessions;
    PoisonableMutex consent_lock{"Pellion consent"};
    PoisonableMutex fence_lock{"Pellion continuity cancellation fence"};
    PoisonableMutex resource_governor_lock{"ORVEL resource governor"};
    // Bytes reserved by live runtime and job processes.
    std::uint64_t reserved_bytes = 0;

    PellionStatusCache status_cache;
    PellionUsageSnapshotCache usage_snapshots;
    PellionRemoteHeadroomCache remote_headroom;
    // Active runs, fence, consent and the services of running turns.
    std::shared_ptr<PellionTurnHost> turns = new_pellion_turn_host({});
};

// Opens the host: folders, recovery of an interrupted save, the store.
Result<std::shared_ptr<PellionRuntime>> create_pellion_runtime(const std::filesystem::path& root,
                                                               std::shared_ptr<MemoryCommandState> memory);
// The host around a store already read; saves nothing.
std::shared_ptr<PellionRuntime> assemble_pellion_runtime(const std::filesystem::path& root,
                                                         std::shared_ptr<MemoryCommandState> memory,
                                                         PellionStore store);

// Marks the host as stopping and ends the runtime processes it owns; safe to
// call more than once.
void stop_pellion_runtime(PellionRuntime& runtime);

// Stops the sessions of the account that is leaving: raises its generation so that
// work started under the old one does nothing when it reports back.
Status stop_pellion_for_account_authority_change(PellionRuntime& runtime, std::string_view account_ref);

// The account's generation; 0 when it has none.
Result<std::uint64_t> current_pellion_account_generation(PellionRuntime& runtime, std::string_view account_ref);

// A signed-in account in the workspace database, checked before a turn is let in or
// started; the connection is closed again at once. Its texts are passed on unchanged.
Status require_pellion_account_authority(PellionRuntime& runtime);

// The locks of one account-scoped operation, held until it is dropped
// (released in reverse order: state, memory command state, transition).
class PellionAccountAccess {
public:
    const std::string& account_ref() const { return account_ref_; }
    PellionStore& store() { return runtime_->store; }
    PellionRuntime& runtime() { return *runtime_; }

    // The session of this account; another account's session is answered exactly
    // like a missing one: "Pellion session was not found.".
    Result<SessionRecord*> session(std::string_view session_id);

    // Copy -> change -> save; the copy is put back when the change or the save fails,
    // so the store in memory never runs ahead of state.json.
    Status change(const std::function<Status(PellionStore&)>& change);

    // Lets the state lock go while the account locks stay held, for a wait (a process
    // ending) that must not hold up the host's other writers; relock takes it again.
    void release_state() { state_.reset(); }
    Status relock_state();

private:
    friend Result<PellionAccountAccess> open_pellion_account_access(PellionRuntime& runtime);
    PellionAccountAccess() = default;

    std::optional<PoisonableMutex::Guard> transition_;
    std::unique_lock<std::mutex> memory_;
    std::optional<PoisonableMutex::Guard> state_;
    PellionRuntime* runtime_ = nullptr;
    std::string account_ref_;
};

// transition lock (when the memory state has one) -> memory command state -> its
// active account ("memory authorization denied: no active authenticated Vaskerune
// account") -> the authoriser (its error unchanged) -> state lock -> load_pellion_state.
Result<PellionAccountAccess> open_pellion_account_access(PellionRuntime& runtime);

// The session access of every change a session's owner makes (create, delete, rename,
// a queued turn or work order): a signed-in account in the workspace database first
// ("account_authority_denied: ..."), then the account access above.
Result<PellionAccountAccess> open_pellion_session_access(PellionRuntime& runtime);

}  // namespace orvel
