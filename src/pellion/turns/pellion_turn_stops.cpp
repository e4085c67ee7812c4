/*
 * Ends running turns, either in one session at the user's request or across an account that is
 * losing authority. Both ways stop the run first, then correct the stored session, and release the
 * active run last. Stored status follows the background jobs: a session with jobs still running
 * becomes "resting", otherwise "idle". The account-wide stop also ends the account's jobs and
 * returns queued work, and it goes on past single failures, reporting the first one at the end.
 */
#include "pellion/turns/pellion_turn_stops.h"

#include <nlohmann/json.hpp>

#include "pellion/jobs/pellion_job_runner.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_outcomes.h"

namespace orvel {

using namespace std::chrono_literals;

// A resting session has its jobs cancelled, or goes idle if none are running. Any other session
// has its active run stopped, and its record changes only if it was working or switching models.
Status interrupt_pellion_session(PellionRuntime& runtime, std::string_view session_id, std::string_view summary) {
    std::string account;
    bool resting = false;
    std::vector<std::string> running_jobs;
    {
        // Access ends with this block, and only copied values leave it. The paths below open their
        // own access or call the job runner.
        auto access = TRY(open_pellion_account_access(runtime));
        auto* record = TRY(access.session(session_id));
        account = access.account_ref();
        resting = record->session.status == "resting";
        for (const auto& job : record->background_jobs)
            if (job.status == "running") running_jobs.push_back(job.id);
    }
    if (resting && !running_jobs.empty()) {
        // A resting session only waits for its jobs: stopping it stops them.
        for (const auto& job_id : running_jobs) TRY(cancel_pellion_background_job(runtime, session_id, job_id));
        return {};
    }
    if (resting) {
        auto access = TRY(open_pellion_account_access(runtime));
        // Confirms that the session still exists under the newly opened access, because the at()
        // below throws on a missing key.
        TRY(access.session(session_id));
        return access.change([&](PellionStore& store) -> Status {
            auto& session = store.sessions.at(std::string(session_id)).session;
            session.status = "idle";
            session.last_line = std::string(pellion_stop_summary_user);
            return {};
        });
    }

    auto access = TRY(open_pellion_account_access(runtime));
    auto run = TRY(find_pellion_active_run(runtime, session_id, access.account_ref()));
    // The process is stopped before the record changes. If stopping fails, the function returns
    // and the session keeps its status, so it doesn't look idle while a run goes on.
    if (run) TRY(stop_pellion_active_run(*run));
    TRY(access.session(session_id));
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& record = store.sessions.at(std::string(session_id));
        auto& session = record.session;
        const bool turn = session.status == "working";
        // A session that is neither working nor switching is left as it is, so a stop that comes
        // after the turn has ended adds no second ending.
        if (!turn && session.status != "switching") return {};
        const auto running = count_running_background_jobs(record.background_jobs);
        // With 2 jobs still running the session rests and its last line tells of them; with 0 it
        // goes idle and shows the summary, or the model switch text.
        session.status = running > 0 ? "resting" : "idle";
        session.last_line = running > 0 ? pellion_resting_line(running)
                            : turn      ? std::string(summary)
                                        : std::string("Model switch stopped");
        // A stopped model switch drops the pending model. No turn was running, so no "turn_done"
        // event is written.
        if (!turn) {
            session.pending_model_id.reset();
            return {};
        }
        return append_pellion_session_event(record, nlohmann::json{{"kind", "turn_done"},
                                                                   {"outcome", "interrupted"},
                                                                   {"resting", running > 0},
                                                                   {"summary", std::string(summary)}});
    }));
    // Reached only once the record change has succeeded; until then the run stays registered.
    if (run) release_pellion_active_run(runtime, session_id, run->cancel);
    return {};
}

// Returns how many runs were found, or the first error met. An error doesn't mean that nothing was
// stopped.
Result<std::size_t> stop_pellion_turns_for_account_authority_change(PellionRuntime& runtime,
                                                                    std::string_view account_ref) {
    {
        auto guard = TRY(lock_pellion(runtime.generation_lock, pellion_poisoned::generation));
        auto& generation = runtime.account_generations[std::string(account_ref)];
        // Raised before the runs are collected, so launches made earlier hold an older number. At
        // the maximum it stays put rather than wrapping round to 0 and repeating old numbers.
        if (generation != UINT64_MAX) ++generation;
    }
    // Runs are copied out under the lock and stopped after it is released, so the lock isn't held
    // while processes end.
    std::vector<std::pair<std::string, PellionActiveRun>> runs;
    {
        auto guard = TRY(lock_pellion(runtime.active_run_lock, pellion_poisoned::active_run));
        for (const auto& [session_id, run] : pellion_turn_host(runtime).active_runs)
            if (run.account_ref == account_ref) runs.emplace_back(session_id, run);
    }
    // Every run is cancelled first, so none resumes while an earlier one is being ended;
    // a failure of one run never leaves the others running.
    std::optional<std::string> first_error;
    // Keeps the first failure only and lets the work go on.
    auto keep = [&](const Status& status) {
        if (!status && !first_error) first_error = status.error();
    };
    for (const auto& [session_id, run] : runs)
        if (run.launch_state) keep(cancel_pellion_run_at_resume_gate(*run.launch_state, run.cancel));
    for (const auto& [session_id, run] : runs) keep(stop_pellion_active_run(run));
    // The departing account's background jobs end too; their records say so below.
    std::map<std::string, std::vector<std::string>> cancelled_jobs;
    {
        std::vector<std::shared_ptr<PellionOwnedProcess>> processes;
        if (auto guard = runtime.background_job_lock.lock()) {
            for (auto at = runtime.running_background_jobs.begin(); at != runtime.running_background_jobs.end();) {
                if (at->second.owner_account_ref != account_ref) {
                    ++at;
                    continue;
                }
                // Ids are grouped by session for the record update further down. The process is
                // moved out before the entry is erased, and erase returns the next valid iterator.
                cancelled_jobs[at->second.session_id].push_back(at->first);
                processes.push_back(std::move(at->second.process));
                at = runtime.running_background_jobs.erase(at);
            }
        } else {
            // A poisoned job lock is noted as an error and the stop carries on with no jobs
            // collected.
            keep(fail(std::string(pellion_poisoned::background_job)));
        }
        // The job lock is already released here, so ending processes, with 3 seconds passed for
        // each, doesn't hold it.
        for (const auto& process : processes) keep(terminate_owned_pellion_runtime_process(*process, 3s));
    }

    // A newer version's store is left as read: none of this could be saved.
    if (auto guard = TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state));
        runtime.store.schema_version <= pellion_state_schema_version) {
        // Undo copy for a failed save. It restores only the store; the processes ended above stay
        // ended.
        auto snapshot = runtime.store;
        bool changed = false;
        for (auto& [session_id, record] : runtime.store.sessions) {
            if (record.owner_account_ref != account_ref) continue;
            changed = true;
            auto& session = record.session;
            if (auto cancelled = cancelled_jobs.find(session_id); cancelled != cancelled_jobs.end()) {
                for (const auto& job : cancel_matching_background_jobs(record.background_jobs, cancelled->second,
                                                                       unix_time_millis_now()))
                    (void)append_pellion_session_event(
                        record, nlohmann::json{{"durationMs", job.elapsed_ms},
                                               {"exitCode", nullptr},
                                               {"jobId", job.id},
                                               {"kind", "job"},
                                               {"label", redact_pellion_runtime_text(job.label, 200)},
                                               {"logTail", redact_pellion_runtime_text(read_file_tail(job.log_path), 20000)},
                                               {"status", "cancelled"}});
            }
            // Counted after the cancelled jobs are marked, so only jobs still recorded as running
            // can keep the session resting.
            const auto running = count_running_background_jobs(record.background_jobs);
            session.background_job_count = running;
            if (!record.inflight_queued_batch.empty()) {
                // In-flight turns go back ahead of the pending ones, since they were queued first:
                // A and B in flight with C pending gives A, B, C and a count of 3. Queued work is
                // kept, not dropped, when authority changes.
                auto batch = std::move(record.inflight_queued_batch);
                record.inflight_queued_batch.clear();
                batch.insert(batch.end(), record.pending_turns.begin(), record.pending_turns.end());
                record.pending_turns = std::move(batch);
                session.queued_count = record.pending_turns.size();
            }
            if (session.status == "working" || session.status == "switching") {
                session.status = running > 0 ? "resting" : "idle";
                session.last_line = running > 0 ? pellion_resting_line(running) : "Stopped when account authority changed";
                (void)append_pellion_session_event(record, nlohmann::json{{"kind", "turn_done"},
                                                                          {"outcome", "interrupted"},
                                                                          {"resting", running > 0},
                                                                          {"summary", "Stopped when account authority changed"}});
            } else if (session.status == "resting" && running == 0) {
                session.status = "idle";
                session.last_line = "Stopped when account authority changed";
            }
            session.pending_model_id.reset();
        }
        // A model switch can also be pending on the account itself, even when it owns no session,
        // so this alone can make a save necessary.
        if (auto model = runtime.store.account_models.find(std::string(account_ref));
            model != runtime.store.account_models.end() && model->second.pending_model_id) {
            model->second.pending_model_id.reset();
            changed = true;
        }
        // An account with nothing stored here has nothing to save.
        auto saved = changed ? save_pellion_state(runtime.paths.state_file, runtime.store) : Status{};
        if (!saved) {
            runtime.store = std::move(snapshot);
            if (!first_error) first_error = saved.error();
        }
    }
    // Runs are released even when a stop or the save reported an error, so their sessions don't
    // stay blocked by an old entry.
    for (const auto& [session_id, run] : runs) release_pellion_active_run(runtime, session_id, run.cancel);
    if (first_error) return fail(*first_error);
    return runs.size();
}

}  // namespace orvel
