#pragma once
// Recovery of runs a previous process left "queued", "running" or "cancelling",
// or waiting on an approval whose effect it had begun,
// and the cancellation of every active run of an account at sign-out. The store
// is opened by every command, so recovery must never touch a run that a thread of
// this process is still executing or still to take: run threads register their
// run as live, and the store marks every run it queues until its thread ends.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

    // The registration of the one thread that is to carry the run; none while a thread
    // of this process already carries it or was started for it, so a run queued once
    // and asked for twice gets one thread.
    static std::optional<QuarnLiveRunRegistration> first_for(std::string run_id);

private:
    struct Counted {};
    QuarnLiveRunRegistration(std::string run_id, Counted) : run_id_(std::move(run_id)) {}
    std::string run_id_;
};

// Called by the store before it commits a newly queued run: until the thread
// that takes it ends (or the process does), recovery leaves the run alone.
void note_quarn_run_queued_here(std::string run_id);

// Whether a thread of this process executes the run.
bool is_live_quarn_run(std::string_view run_id);

// Whether some queued, running or cancelling run of the owner, or a claimed
// approval's run, has nobody in this process to carry it on: a previous process
// left it so.
Result<bool> has_quarn_runs_to_recover(QuarnStore& store);

// The error message and receipt summary of a run that waited on an approval
// whose effect a gone process had begun.
inline constexpr std::string_view kQuarnInterruptedApprovedEffect =
    "Quarn run was interrupted during its approved tool action, which may have run";

// Fails every queued, running or cancelling run of the owner that no thread of
// this process executes or is still to take, and every run waiting on an
// approval whose claim nobody here holds (the approval then expires), with one
// derived receipt each, in one transaction.
Status recover_interrupted_quarn_runs(QuarnStore& store);

// Requests cancellation of every queued, running or cancelling run, oldest first.
Result<std::vector<QuarnRun>> list_active_quarn_runs(QuarnStore& store);

}  // namespace orvel
