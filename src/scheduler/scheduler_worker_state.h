#pragma once
// The scheduler worker's process-wide state: its status for the snapshot and
// the tray, the accounts whose interrupted runs this process already failed,
// and the run failures it could not record yet.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/credential_store.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "scheduler/opened_schedule_payloads.h"

namespace orvel {

// What a pass reaches beyond the database; the process fills it at start, tests
// with their own clock, keyring and Quarn runtime.
struct SchedulerWorkerEnvironment {
    const Clock* clock = &system_clock();
    // The continuity data key and the installation signing key live here.
    std::shared_ptr<platform::CredentialStore> credentials;
    // Nothing while the Quarn runtime is not registered.
    std::function<std::optional<quarn::QuarnRuntimeContext>()> quarn_runtime;
    std::function<Status(std::string_view account_ref)> authorize_memory;
};

struct SchedulerWorkerStatus {
    std::string status;
    std::string detail;
};

// A run outcome that could not be written; retried on later passes.
struct PendingScheduleRunFailure {
    std::string run_id;
    std::int64_t owner = 0;
    std::string status;
    std::string error_code;
    std::string error_message;
};

struct SchedulerWorkerState {
    explicit SchedulerWorkerState(std::filesystem::path root) : workspace_root(std::move(root)) {}

    const std::filesystem::path workspace_root;

    std::mutex status_mutex;
    SchedulerWorkerStatus status{"starting", "Scheduler worker is starting."};

    std::mutex recovery_mutex;
    std::set<std::int64_t> swept_accounts;

    std::mutex pending_mutex;
    std::vector<PendingScheduleRunFailure> pending_failures;

    // The authority the last pass read, with the connection and its data
    // version then: an idle pass reuses it while no commit has landed since.
    struct IdlePassAuthority {
        const void* connection = nullptr;
        std::int64_t data_version = 0;
        AccountAuthority authority;
    };
    std::mutex idle_mutex;
    std::optional<IdlePassAuthority> idle_authority;

    // What the passes and the snapshot reach; set once at start.
    SchedulerWorkerEnvironment environment;

    // The schedules' titles and prompts as the snapshot last opened them.
    OpenedSchedulePayloads schedule_payloads;

    // The worker waits this long after a pass unless woken sooner.
    std::chrono::steady_clock::duration pass_interval = std::chrono::seconds(5);
    std::mutex wake_mutex;
    std::condition_variable wake_signal;
    bool is_wake_requested = false;
    bool is_stop_requested = false;

    std::atomic<bool> started{false};
};

void set_scheduler_worker_status(SchedulerWorkerState& state, std::string status, std::string detail);

// Starts the next pass now, as a manual run asks: a wake during a pass is kept,
// so the pass after it begins as soon as that one ends.
void wake_scheduler_worker(SchedulerWorkerState& state);
// Ends the worker's loop after its current pass.
void stop_scheduler_worker_for_testing(SchedulerWorkerState& state);
// Waits out the pass interval or a wake; false once the worker is to stop.
bool wait_for_next_scheduler_pass(SchedulerWorkerState& state);
SchedulerWorkerStatus read_scheduler_worker_status(SchedulerWorkerState& state);

}  // namespace orvel
