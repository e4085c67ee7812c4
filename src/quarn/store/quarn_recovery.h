#pragma once
// Recovery of runs a previous process left "running" or "cancelling", and the
// cancellation of every active run of an account at sign-out. The store is
// opened by every command, so recovery must never touch a run that a thread of
// this process is still executing: run threads register their run as live.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

// Held by a run thread (or the scheduler worker) from before it claims a run
// until the thread ends; while held, recovery leaves the run alone.
class QuarnLiveRunRegistration {
public:
    explicit QuarnLiveRunRegistration(std::string run_id);
    QuarnLiveRunRegistration(QuarnLiveRunRegistration&& other) noexcept;
    QuarnLiveRunRegistration& operator=(QuarnLiveRunRegistration&&) = delete;
    QuarnLiveRunRegistration(const QuarnLiveRunRegistration&) = delete;
    ~QuarnLiveRunRegistration();

private:
    std::string run_id_;
};

bool is_live_quarn_run(std::string_view run_id);

// Fails every running or cancelling run of the owner that no thread of this
// process executes, with one derived receipt each, in one transaction.
Status recover_interrupted_quarn_runs(QuarnStore& store);

// Requests cancellation of every queued, running or cancelling run, oldest first.
Result<std::vector<QuarnRun>> list_active_quarn_runs(QuarnStore& store);

}  // namespace orvel
