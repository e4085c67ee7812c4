#include "pellion/jobs/pellion_job_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/queue/pellion_queue_edits.h"
#include "pellion/queue/pellion_resource_records.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/turns/pellion_session_driver.h"
#include "pellion/turns/pellion_session_workspace.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_start.h"
#include "platform/process.h"

namespace orvel {

using namespace std::chrono_literals;

namespace {

// Log tails are build output: redacted like every text a job produced (so are the
// label and command where they are echoed; the stored record keeps what was run).
std::string job_log_tail(const std::string& log_path) {
    return redact_pellion_runtime_text(read_file_tail(log_path), 20000);
}

// The record has no member for why the host gave up on a job: the line goes in the
// job's log, so the transcript's log tail and the wake message carry it.
void append_job_log_line(const std::string& log_path, std::string_view line) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    const auto text = std::string(line) + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const auto count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    ::close(fd);
}

nlohmann::json job_event(const BackgroundJob& job, std::string_view status, std::optional<int> exit_code,
                         std::uint64_t duration_ms, const std::string& log_tail) {
    return nlohmann::json{{"durationMs", duration_ms},
                          {"exitCode", exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr)},
                          {"jobId", job.id},
                          {"kind", "job"},
                          {"label", redact_pellion_runtime_text(job.label, 200)},
                          {"logTail", log_tail},
                          {"status", std::string(status)}};
}

BackgroundJob* find_job(SessionRecord& record, std::string_view job_id, bool running_only) {
    for (auto& job : record.background_jobs)
        if (job.id == job_id && (!running_only || job.status == "running")) return &job;
    return nullptr;
}

void remove_running_job_entry(PellionRuntime& runtime, const std::string& job_id) {
    if (auto guard = runtime.background_job_lock.lock()) runtime.running_background_jobs.erase(job_id);
}

// Removes the entry only when it is this monitor's own process.
bool release_pellion_background_job_entry(PellionRuntime& runtime, std::string_view owner, std::string_view session_id,
                                          const std::string& job_id, const std::shared_ptr<PellionOwnedProcess>& process) {
    std::shared_ptr<PellionOwnedProcess> dropped;
    {
        auto guard = runtime.background_job_lock.lock();
        if (!guard) return false;
        auto found = runtime.running_background_jobs.find(job_id);
        if (found == runtime.running_background_jobs.end() || found->second.owner_account_ref != owner ||
            found->second.session_id != session_id || found->second.process != process)
            return false;
        dropped = std::move(found->second.process);
        runtime.running_background_jobs.erase(found);
    }
    return true;
}

void monitor_pellion_background_job(PellionRuntime& runtime, const std::string& owner, const std::string& session_id,
                                    const std::string& job_id, const std::shared_ptr<PellionOwnedProcess>& process,
                                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto polled = poll_pellion_runtime_exit(*process);
        if (!polled) {
            if (release_pellion_background_job_entry(runtime, owner, session_id, job_id, process)) {
                const auto failed = "P.E.L.L.I.O.N. background-job monitor failed for " + job_id + ": ";
                write_pellion_diagnostic(failed, polled.error());
                complete_pellion_background_job(runtime, session_id, job_id, "error", std::nullopt,
                                                failed + redact_pellion_runtime_text(polled.error(), 400));
            }
            return;
        }
        if (*polled) {
            if (release_pellion_background_job_entry(runtime, owner, session_id, job_id, process))
                complete_pellion_background_job(runtime, session_id, job_id, **polled == 0 ? "done" : "error", **polled);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (release_pellion_background_job_entry(runtime, owner, session_id, job_id, process)) {
                if (auto stopped = terminate_owned_pellion_runtime_process(*process, 3s); !stopped)
                    write_pellion_diagnostic("P.E.L.L.I.O.N. could not stop timed-out background job " + job_id + ": ",
                                             stopped.error());
                complete_pellion_background_job(runtime, session_id, job_id, "timeout", std::nullopt);
            }
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

Result<std::shared_ptr<PellionOwnedProcess>> spawn_job_process(const CheckedJobRequest& request,
                                                               const std::string& log_path,
                                                               std::function<void()> release_reservation) {
    platform::ProcessSpec spec;
    // The job's own command line is run by the shell, as the job; the outer shell only
    // points both output streams at the log first. Both texts travel as arguments.
    spec.argv = {"/bin/sh", "-c", "exec >>\"$0\" 2>&1 </dev/null; exec /bin/sh -c \"$1\"", log_path, request.command};
    spec.environment = {{"ORVEL_SESSION_ID", std::nullopt}, {"ORVEL_JOB_DIR", std::nullopt}};
    spec.working_directory = request.cwd;
    spec.memory_limit_bytes = pellion_owned_tree_memory_limit();
    auto child = platform::OwnedProcess::start_held(spec);
    if (!child) {
        if (release_reservation) release_reservation();
        return fail("ORVEL could not start the background job: " + child.error());
    }
    auto owned = std::make_shared<PellionOwnedProcess>();
    owned->child = std::move(*child);
    owned->release_reservation = std::move(release_reservation);
    owned->child->close_stdin();
    if (auto resumed = owned->child->resume(); !resumed) {
        (void)terminate_owned_pellion_runtime_process(*owned, 3s);
        return fail("Pellion could not resume its exact owned runtime process: " + resumed.error());
    }
    return owned;
}

Result<BackgroundJob> register_pellion_background_job(PellionRuntime& runtime, std::string_view owner,
                                                      std::string_view session_id, BackgroundJob job) {
    auto guard = TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state));
    auto copy = runtime.store;
    auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end() || found->second.owner_account_ref != owner)
        return fail("The Pellion session no longer owns this background job.");
    auto& record = found->second;
    record.background_jobs.push_back(job);
    record.session.background_job_count = count_running_background_jobs(record.background_jobs);
    (void)append_pellion_session_event(record, job_event(job, "registered", std::nullopt, 0, ""));
    if (auto saved = save_pellion_state(runtime.paths.state_file, runtime.store); !saved) {
        runtime.store = std::move(copy);
        return fail(saved.error());
    }
    return job;
}

}  // namespace

Result<BackgroundJob> start_pellion_background_job(PellionRuntime& runtime, std::string_view owner_account_ref,
                                                   std::string_view session_id, const CheckedJobRequest& request) {
    TRY(require_pellion_local_execution_consent(runtime));
    const auto job_dir = TRY(create_pellion_background_job_dirs(runtime.paths.runtime_folder.string(), session_id));
    const std::string job_id = "job-" + request.request_id;
    {
        auto guard = TRY(lock_pellion(runtime.background_job_lock, pellion_poisoned::background_job));
        if (!runtime.running_background_jobs.empty()) return fail(std::string(pellion_job_already_running_text));
    }
    {
        auto guard = TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state));
        auto found = runtime.store.sessions.find(std::string(session_id));
        if (found == runtime.store.sessions.end() || found->second.owner_account_ref != owner_account_ref)
            return fail("The Pellion session no longer owns this background job.");
        // A request answered twice (a crash before its acknowledgement) starts one process.
        if (auto* existing = find_job(found->second, job_id, false)) return *existing;
    }
    const auto log_path = (std::filesystem::path(job_dir) / "logs" / (job_id + ".log")).string();
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log_fd < 0) return fail("ORVEL could not create the background-job log: " + platform::errno_text(errno));
    ::close(log_fd);

    auto& host = pellion_turn_host(runtime);
    const int workload = classify_pellion_job_workload(request.cwd, request.command);
    auto reservation = TRY(reserve_pellion_resource_headroom(runtime, host.measure_headroom, workload));
    auto process = TRY(spawn_job_process(request, log_path, std::move(reservation)));
    {
        auto guard = runtime.background_job_lock.lock();
        if (!guard) {
            (void)terminate_owned_pellion_runtime_process(*process, 3s);
            return fail(std::string(pellion_poisoned::background_job));
        }
        runtime.running_background_jobs[job_id] = {std::string(owner_account_ref), std::string(session_id), process};
    }

    BackgroundJob job;
    job.id = job_id;
    job.label = request.label;
    job.command = request.command;
    job.cwd = request.cwd.string();
    job.status = "running";
    job.started_at = unix_time_millis_now();
    job.timeout_minutes = request.timeout_minutes;
    job.log_path = log_path;
    job.wake_on_exit = request.wake_on_exit;
    job.requested_by_request_id = request.request_id;
    auto registered = register_pellion_background_job(runtime, owner_account_ref, session_id, job);
    if (!registered) {
        remove_running_job_entry(runtime, job_id);
        (void)terminate_owned_pellion_runtime_process(*process, 3s);
        return fail(registered.error());
    }

    const auto limit = runtime.background_job_minute * static_cast<std::int64_t>(request.timeout_minutes);
    auto shared = runtime.weak_from_this().lock();
    Status watched = fail("the Pellion host is not shared");
    if (shared)
        watched = start_pellion_turn_thread(runtime, [shared, owner = std::string(owner_account_ref),
                                                      session = std::string(session_id), job_id, process, limit] {
            monitor_pellion_background_job(*shared, owner, session, job_id, process, limit);
        });
    if (!watched) {
        // Unwatched, nobody would ever record its end: stop it now.
        if (release_pellion_background_job_entry(runtime, owner_account_ref, session_id, job_id, process)) {
            (void)terminate_owned_pellion_runtime_process(*process, 3s);
            complete_pellion_background_job(runtime, session_id, job_id, "error", std::nullopt);
        }
        return fail("ORVEL could not start the background job: " + watched.error());
    }
    return *registered;
}

std::string compose_pellion_background_wake_message(const BackgroundJob& job, std::string_view status,
                                                    std::optional<int> exit_code, std::uint64_t duration_ms,
                                                    std::string_view log_tail) {
    const auto duration = format_pellion_job_duration(duration_ms);
    const auto outcome = status == "timeout"
                             ? "timed out after " + duration
                             : "finished with exit code " + (exit_code ? std::to_string(*exit_code) : std::string("unknown")) +
                                   " after " + duration;
    return "[ORVEL background job event \u2014 not typed by the user] Background job \"" +
           redact_pellion_runtime_text(job.label, 200) + "\"\n(" +
           redact_pellion_runtime_text(job.command, 2000) + ") " + outcome + ".\nLog tail (last 40 lines of " +
           job.log_path + "):\n" + (log_tail.empty() ? std::string("<no log output>") : std::string(log_tail)) +
           "\nReport the outcome to Kel and continue any follow-up work you had planned.";
}

void complete_pellion_background_job(PellionRuntime& runtime, std::string_view session_id, std::string_view job_id,
                                     std::string_view status, std::optional<int> exit_code, std::string_view failure) {
    if (runtime.stopping.load()) return;
    std::optional<std::string> wake;
    {
        auto guard = runtime.state_lock.lock();
        if (!guard) return;
        auto copy = runtime.store;
        auto found = runtime.store.sessions.find(std::string(session_id));
        if (found == runtime.store.sessions.end()) return;
        auto& record = found->second;
        auto* job = find_job(record, job_id, true);
        if (!job) return;
        const auto now = unix_time_millis_now();
        job->status = std::string(status);
        job->finished_at = now;
        job->exit_code = exit_code;
        const auto duration = now > job->started_at ? now - job->started_at : 0;
        if (!failure.empty()) append_job_log_line(job->log_path, failure);
        const auto tail = job_log_tail(job->log_path);
        const auto finished = *job;
        record.session.background_job_count = count_running_background_jobs(record.background_jobs);
        (void)append_pellion_session_event(record, job_event(finished, status, exit_code, duration, tail));
        if (record.session.status == "resting" && record.session.background_job_count == 0 && !finished.wake_on_exit) {
            record.session.status = "idle";
            record.session.last_line = finished.label + " finished";
        }
        if (auto saved = save_pellion_state(runtime.paths.state_file, runtime.store); !saved) {
            runtime.store = std::move(copy);
            write_pellion_diagnostic("P.E.L.L.I.O.N. could not persist background-job completion: ", saved.error());
            return;
        }
        if (finished.wake_on_exit)
            wake = compose_pellion_background_wake_message(finished, status, exit_code, duration, tail);
    }
    if (wake) wake_pellion_session_after_background_job(runtime, session_id, *wake);
}

Result<bool> queue_pellion_background_wake(PellionRuntime& runtime, std::string_view session_id,
                                           std::string_view message) {
    auto guard = TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state));
    auto copy = runtime.store;
    auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end()) return fail("The Pellion session for this wake no longer exists.");
    auto& record = found->second;
    auto& session = record.session;
    bool queued = record.pending_turns.size() < pellion_max_pending_turns;
    if (queued) {
        QueuedTurn turn;
        turn.request_id = new_pellion_wake_request_id();
        turn.text = std::string(message);
        turn.queued_at = unix_time_millis_now();
        record.pending_turns.push_back(std::move(turn));
        session.queued_count = record.pending_turns.size();
        if (session.status == "resting" && session.background_job_count == 0) session.status = "idle";
        session.last_line = "Background job finished \u2014 wake pending";
    } else {
        session.last_line = "Background job finished \u2014 wake could not be queued";
    }
    if (auto saved = save_pellion_state(runtime.paths.state_file, runtime.store); !saved) {
        runtime.store = std::move(copy);
        return fail(saved.error());
    }
    return queued;
}

void record_refused_pellion_background_wake(PellionRuntime& runtime, std::string_view owner_account_ref,
                                            std::string_view session_id, std::string_view start_error) {
    const auto refusal = pellion_local_execution_consent_refusal();
    if (start_error != refusal) return;
    auto guard = runtime.state_lock.lock();
    if (!guard) return;
    auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end() || found->second.owner_account_ref != owner_account_ref) return;
    auto& record = found->second;
    if (!record.events.empty()) {
        const auto& last = record.events.back();
        if (last.is_object() && last.value("kind", nlohmann::json()) == "turn_done" &&
            last.value("summary", nlohmann::json()) == std::string(refusal))
            return;
    }
    auto copy = runtime.store;
    (void)append_pellion_session_event(
        record, nlohmann::json{{"kind", "turn_done"}, {"outcome", "error"}, {"summary", std::string(refusal)}});
    record.session.last_line = "Background job finished \u2014 this computer is not acknowledged yet";
    if (auto saved = save_pellion_state(runtime.paths.state_file, runtime.store); !saved) {
        runtime.store = std::move(copy);
        std::fprintf(stderr, "P.E.L.L.I.O.N. could not record a refused background wake: %s\n",
                     redact_pellion_runtime_text(saved.error(), 200).c_str());
    }
}

void wake_pellion_session_after_background_job(PellionRuntime& runtime, std::string_view session_id,
                                               std::string_view message) {
    std::string owner, status, model_id;
    bool has_workspace = false;
    {
        auto guard = runtime.state_lock.lock();
        if (!guard) {
            // Never dropped silently: the job's own record and event are already saved.
            write_pellion_diagnostic("P.E.L.L.I.O.N. could not deliver a background-job wake: ", guard.error());
            return;
        }
        auto found = runtime.store.sessions.find(std::string(session_id));
        if (found == runtime.store.sessions.end()) return;
        const auto& session = found->second.session;
        owner = found->second.owner_account_ref;
        status = session.status;
        model_id = session.model_id;
        has_workspace = resolve_pellion_session_workspace(session).has_value();
    }
    auto queue = [&] { (void)queue_pellion_background_wake(runtime, session_id, message); };
    if (status == "working" || status == "switching") return queue();
    auto& host = pellion_turn_host(runtime);
    const auto resources = check_pellion_resource_headroom(runtime, host.measure_headroom, 0);
    if (resources.kind == PellionAssessmentKind::denial) {
        defer_pellion_session_for_resources(runtime, owner, session_id, resources.text);
        return queue();
    }
    const auto kind = pellion_runtime_kind_for_model(model_id);
    std::optional<std::string> account;
    if (auto access = open_pellion_account_access(runtime)) account = access->account_ref();
    const bool may_start = (status == "resting" || status == "idle") && !runtime.stopping.load() && account &&
                           *account == owner && has_workspace && is_known_pellion_runtime_ready(runtime, kind);
    if (!may_start) return queue();
    auto started = dispatch_next_pellion_queued_turn(runtime, session_id, message, {}, new_pellion_wake_request_id(), {});
    if (started) return;
    record_refused_pellion_background_wake(runtime, owner, session_id, started.error());
    queue();
}

Status cancel_pellion_background_job(PellionRuntime& runtime, std::string_view session_id, std::string_view job_id) {
    auto access = TRY(open_pellion_account_access(runtime));
    {
        auto* record = TRY(access.session(session_id));
        if (!find_job(*record, job_id, true)) return fail("The background job is not running.");
    }
    access.release_state();
    std::shared_ptr<PellionOwnedProcess> process;
    {
        auto guard = TRY(lock_pellion(runtime.background_job_lock, pellion_poisoned::background_job));
        auto found = runtime.running_background_jobs.find(std::string(job_id));
        if (found != runtime.running_background_jobs.end()) {
            if (found->second.owner_account_ref != access.account_ref() || found->second.session_id != session_id)
                return fail("The background job belongs to a different account or session.");
            process = std::move(found->second.process);
            runtime.running_background_jobs.erase(found);
        }
    }
    if (process) TRY(terminate_owned_pellion_runtime_process(*process, 3s));
    TRY(access.relock_state());
    {
        auto found = access.store().sessions.find(std::string(session_id));
        if (found == access.store().sessions.end() || found->second.owner_account_ref != access.account_ref())
            return fail("The Pellion session no longer belongs to this account.");
        if (!find_job(found->second, job_id, true)) return fail("The background job is no longer running.");
    }
    return access.change([&](PellionStore& store) -> Status {
        auto& record = store.sessions.at(std::string(session_id));
        auto* job = find_job(record, job_id, true);
        const auto now = unix_time_millis_now();
        job->status = "cancelled";
        job->finished_at = now;
        job->exit_code.reset();
        const auto duration = now > job->started_at ? now - job->started_at : 0;
        const auto finished = *job;
        record.session.background_job_count = count_running_background_jobs(record.background_jobs);
        TRY(append_pellion_session_event(
            record, job_event(finished, "cancelled", std::nullopt, duration, job_log_tail(finished.log_path))));
        if (record.session.status == "resting" && record.session.background_job_count == 0) {
            record.session.status = "idle";
            record.session.last_line = "Stopped at your request";
        }
        return {};
    });
}

}  // namespace orvel
