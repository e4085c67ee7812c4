#pragma once
// The scheduler worker's process-wide state: its status for the snapshot and
// the tray, the accounts whose interrupted runs this process already failed,
// and the run failures it could not record yet.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel {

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

    std::atomic<bool> started{false};
};

void set_scheduler_worker_status(SchedulerWorkerState& state, std::string status, std::string detail);
SchedulerWorkerStatus read_scheduler_worker_status(SchedulerWorkerState& state);

}  // namespace orvel
