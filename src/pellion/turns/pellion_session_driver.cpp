#include "pellion/turns/pellion_session_driver.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"
#include "pellion/jobs/pellion_job_scan.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/queue/pellion_resource_records.h"
#include "pellion/turns/pellion_stream_journal.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_outcomes.h"
#include "pellion/turns/pellion_turn_start.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace orvel {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t pellion_read_chunk = 8192;
constexpr std::size_t pellion_stderr_keep = 64 * 1024;
constexpr std::string_view grok_continuation_instruction =
    "Continue the same unfinished task from the exact current workspace state. Reconcile completed work before "
    "changing anything, do not repeat finished steps, and complete the original user instruction. The previous Grok "
    "process reached its agent-turn ceiling; this is an automatic continuation of the same provider session.";

bool reads_grok_turn_ceiling(std::string_view text) {
    auto lowered = lower_ascii(text);
    return lowered.find("max turns reached") != std::string::npos ||
           lowered.find("max_turns reached") != std::string::npos ||
           lowered.find("max_turns_reached") != std::string::npos;
}

// Watches the whole of a stream for the ceiling marker, also the middle the bounded
// read drops; a marker split between two chunks still counts.
class GrokCeilingWatch {
public:
    void feed(std::string_view data) {
        carry_.append(data);
        if (reads_grok_turn_ceiling(carry_)) seen_ = true;
        if (carry_.size() > kCarry) carry_.erase(0, carry_.size() - kCarry);
    }
    bool seen() const { return seen_; }

private:
    static constexpr std::size_t kCarry = 32;
    std::string carry_;
    bool seen_ = false;
};

}  // namespace

Status write_pellion_instruction(int fd, std::string_view text) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            const int error = errno;
            if (error == EPIPE) {
                // Take the pending signal so it is never delivered later.
                timespec none{};
                ::sigtimedwait(&pipe_signal, nullptr, &none);
            }
            return fail(platform::errno_text(error));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

namespace {

struct PellionDriverAttempt {
    std::shared_ptr<PellionOwnedProcess> owned;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

}  // namespace

// Polls briefly so the exit of the runtime is noticed while nothing arrives; false
// once the runtime has been gone for the grace period.
static bool pellion_wait_readable(int fd, const std::function<bool()>& has_exited,
                           std::optional<std::chrono::steady_clock::time_point>& exited_at) {
    if (!has_exited) return true;
    while (true) {
        pollfd watched{fd, POLLIN, 0};
        int ready = ::poll(&watched, 1, 50);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
        auto now = std::chrono::steady_clock::now();
        if (!exited_at && has_exited()) exited_at = now;
        if (exited_at && now - *exited_at >= std::chrono::seconds(1)) return false;
    }
}

bool PellionLineReader::wait_readable() { return pellion_wait_readable(fd_, has_exited_, exited_at_); }

bool PellionLineReader::next(std::string& line) {
    while (true) {
        auto end = buffer_.find('\n', start_);
        if (end != std::string::npos || (ended_ && start_ < buffer_.size())) {
            if (end == std::string::npos) end = buffer_.size();
            std::string_view view(buffer_.data() + start_, end - start_);
            start_ = std::min(end + 1, buffer_.size());
            if (view.ends_with('\r')) view.remove_suffix(1);
            if (!is_valid_utf8(view)) continue;
            line.assign(view);
            return true;
        }
        if (ended_) return false;
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        if (!wait_readable()) {
            ended_ = true;
            continue;
        }
        char chunk[pellion_read_chunk];
        ssize_t count = ::read(fd_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ended_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

std::string read_pellion_bounded_stream(int fd, std::function<bool()> has_exited,
                                        const std::function<void(std::string_view)>& on_chunk) {
    std::string head;
    std::string tail;
    bool cut = false;
    char chunk[pellion_read_chunk];
    std::optional<std::chrono::steady_clock::time_point> exited_at;
    while (true) {
        if (!pellion_wait_readable(fd, has_exited, exited_at)) break;
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        std::string_view data(chunk, static_cast<std::size_t>(count));
        if (on_chunk) on_chunk(data);
        if (head.size() < pellion_stderr_keep) {
            auto take = std::min(data.size(), pellion_stderr_keep - head.size());
            head.append(data.substr(0, take));
            data.remove_prefix(take);
        }
        if (data.empty()) continue;
        tail.append(data);
        if (tail.size() > 2 * pellion_stderr_keep) {
            tail.erase(0, tail.size() - pellion_stderr_keep);
            cut = true;
        }
    }
    if (tail.size() > pellion_stderr_keep) {
        tail.erase(0, tail.size() - pellion_stderr_keep);
        cut = true;
    }
    auto text = head + (cut ? "\n[...]\n" : "") + tail;
    if (text.ends_with('\n')) text.pop_back();
    return lossy_utf8(text);
}

Status check_pellion_path_component(std::string_view id) {
    bool safe = !id.empty() && id.size() <= 128 && id != "." && id != "..";
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-')) safe = false;
    if (!safe) return fail("Pellion session identifier cannot name a folder.");
    return {};
}

Result<std::string> create_pellion_background_job_dirs(const std::string& data_folder, std::string_view session_id) {
    TRY(check_pellion_path_component(session_id));
    fs::path job_dir = fs::path(data_folder) / "jobs" / std::string(session_id);
    // The folders above the first one are made with it and fail under its name.
    const std::pair<const char*, std::vector<fs::path>> named[] = {
        {"requests", {fs::path(data_folder) / "jobs", job_dir, job_dir / "requests"}},
        {"acks", {job_dir / "acks"}},
        {"logs", {job_dir / "logs"}},
    };
    for (const auto& [name, folders] : named)
        for (const auto& folder : folders)
            if (auto made = platform::ensure_private_folder(folder); !made)
                return fail(std::string("Pellion could not create the background-job ") + name +
                            " directory: " + made.error());
    return job_dir.string();
}

Result<PellionCliCommand> build_pellion_turn_command(PellionRuntime& runtime, PellionRuntimeKind kind,
                                                     std::string_view model_id, const PellionSessionWorkspace& workspace,
                                                     std::string_view session_id, std::string_view instruction,
                                                     std::string_view grok_session, bool grok_continuation) {
    auto job_dir = TRY(create_pellion_background_job_dirs(runtime.paths.runtime_folder.string(), session_id));
    // A remote workspace without a mirror runs the runtime here, in the host's own folder:
    // its prompt names the host and the source folder, and the runtime reaches them over SSH.
    const auto working = pellion_workspace_working_folder(workspace, runtime.paths.runtime_folder);
    if (kind != PellionRuntimeKind::grok_cli)
        return build_pellion_runtime_command(kind, model_id, working, session_id, job_dir);
    auto binary = locate_pellion_grok_hermes_binary(PellionRuntimeKind::grok_cli);
    if (!binary) return fail("grok-cli CLI is not installed or not on PATH.");
    auto command = TRY(build_pellion_file_task_command(*binary, PellionRuntimeKind::grok_cli, model_id, instruction));
    command.arguments.push_back(grok_continuation ? "--resume" : "--session-id");
    command.arguments.push_back(std::string(grok_session));
    command.working_directory = working;
    command.environment = {{"ORVEL_SESSION_ID", std::string(session_id)}, {"ORVEL_JOB_DIR", job_dir}};
    return command;
}

int check_pellion_session_working(PellionRuntime& runtime, std::string_view session_id, std::string_view account_ref) {
    auto found = runtime.store.sessions.find(std::string(session_id));
    if (found == runtime.store.sessions.end() || found->second.owner_account_ref != account_ref) return 2;
    return found->second.session.status == "working" ? 0 : 1;
}

void drive_pellion_session_turn(PellionRuntime& runtime, PellionTurnLaunch& launch) {
    auto& host = pellion_turn_host(runtime);
    const auto& account = launch.account_ref;
    const auto& session_id = launch.session_id;
    const std::string runtime_id(pellion_runtime_kind_id(launch.kind));
    auto is_current = [&] { return is_pellion_turn_current(runtime, account, launch.generation, launch.cancel); };
    auto restore_batch = [&] {
        restore_pellion_queued_batch(runtime, account, launch.generation, session_id, launch.request_ids);
    };
    auto fail_turn = [&](std::string_view text) {
        release_pellion_active_run(runtime, session_id, launch.cancel);
        fail_pellion_turn_if_current(runtime, account, launch.generation, session_id, text, launch.cancel);
    };

    if (!is_current()) {
        restore_batch();
        release_pellion_active_run(runtime, session_id, launch.cancel);
        return;
    }
    if (auto consent = require_pellion_local_execution_consent(runtime); !consent) return fail_turn(consent.error());

    emit_pellion_conversation_event(runtime, session_id, "started", std::nullopt, std::nullopt);
    const std::string grok_session = new_uuid_v4_hyphenated();
    std::string instruction = launch.instruction;
    bool continuation = false;
    int exit_code = 0;
    std::optional<std::string> final_text;
    while (true) {
        // Build the command.
        auto built = build_pellion_turn_command(runtime, launch.kind, launch.model_id, launch.workspace, session_id,
                                                instruction, grok_session, continuation);
        if (!built) return fail_turn(built.error());
        auto command = std::move(*built);

        // Launch.
        PellionLaunchRequest request;
        request.command = std::move(command);
        request.cancel = launch.cancel;
        request.is_current = [&] { return is_pellion_account_generation_current(runtime, account, launch.generation); };
        request.reserve = [&] { return reserve_pellion_resource_headroom(runtime, host.measure_headroom, 0); };
        auto outcome = launch_pellion_runtime_process(request, *launch.launch_state);
        if (std::holds_alternative<PellionLaunchCancelled>(outcome)) {
            restore_batch();
            release_pellion_active_run(runtime, session_id, launch.cancel);
            return;
        }
        if (auto* uncertain = std::get_if<PellionLaunchUncertain>(&outcome)) {
            restore_batch();
            write_pellion_diagnostic("P.E.L.L.I.O.N. retained a failed turn launch for retry: ", uncertain->text);
            return;
        }
        if (auto* failed = std::get_if<PellionLaunchFailed>(&outcome)) {
            release_pellion_active_run(runtime, session_id, launch.cancel);
            constexpr std::string_view pressure = "resource_pressure:";
            if (failed->text.starts_with(pressure)) {
                defer_pellion_turn_for_resource_pressure(runtime, account, launch.generation, session_id,
                                                         launch.single_turn, failed->text.substr(pressure.size()),
                                                         launch.cancel);
                return;
            }
            fail_pellion_turn_if_current(runtime, account, launch.generation, session_id, failed->text, launch.cancel);
            return;
        }
        auto launched = std::get<PellionLaunched>(std::move(outcome));
        // Long commands the runtime hands over while it runs are taken up as it goes.
        if (!continuation) spawn_pellion_background_job_watcher(runtime, account, session_id);
        PellionDriverAttempt attempt{launched.owned, launched.stdin_fd, launched.stdout_fd, launched.stderr_fd};

        // The instruction goes in on its own thread while both outputs are drained, so a
        // runtime that prints before it reads can never deadlock against us.
        std::future<Status> writing;
        if (launch.kind != PellionRuntimeKind::grok_cli) {
            writing = std::async(std::launch::async, [owned = attempt.owned, fd = attempt.stdin_fd, &instruction] {
                auto written = write_pellion_instruction(fd, instruction);
                if (auto guard = owned->lock.lock(); guard && owned->child) owned->child->close_stdin();
                return written;
            });
        }
        auto has_exited = [owned = attempt.owned] {
            auto polled = poll_pellion_runtime_exit(*owned);
            return !polled || polled->has_value();
        };
        // Read on the other thread, looked at here only once the reading has ended.
        GrokCeilingWatch ceiling;
        auto reading_errors = std::async(std::launch::async, [fd = attempt.stderr_fd, has_exited, &ceiling] {
            return fd >= 0 ? read_pellion_bounded_stream(fd, has_exited,
                                                         [&ceiling](std::string_view data) { ceiling.feed(data); })
                           : std::string();
        });

        auto parser = new_pellion_runtime_event_parser(launch.kind, session_id,
                                                       pellion_workspace_local_root(launch.workspace));
        PellionLineReader reader(attempt.stdout_fd, has_exited);
        std::string line;
        bool stopped = false;
        while (reader.next(line)) {
            if (!is_current()) {
                stopped = true;
                break;
            }
            auto parsed = parse_pellion_runtime_output_line(parser, line);
            if (parsed && (parsed->native_id || !parsed->items.empty()) && is_current())
                checkpoint_pellion_turn_progress(runtime, account, launch.generation, session_id, launch.kind, *parsed);
        }
        if (stopped || !is_current()) {
            auto terminated = terminate_owned_pellion_runtime_process(*attempt.owned, 3s);
            if (writing.valid()) writing.wait();
            reading_errors.wait();
            if (terminated) {
                restore_batch();
                release_pellion_active_run_unless_cancelled(runtime, session_id, launch.cancel);
            }
            return;
        }
        if (writing.valid()) {
            auto written = writing.get();
            if (!written) {
                auto terminated = terminate_owned_pellion_runtime_process(*attempt.owned, 3s);
                reading_errors.wait();
                if (!terminated) return;
                release_pellion_active_run_unless_cancelled(runtime, session_id, launch.cancel);
                fail_pellion_turn_if_current(runtime, account, launch.generation, session_id,
                                             "Pellion could not send the instruction to " + runtime_id + ": " +
                                                 written.error(),
                                             launch.cancel);
                return;
            }
        }
        auto exited = wait_pellion_runtime_exit(*attempt.owned);
        if (!exited) {
            reading_errors.wait();
            write_pellion_diagnostic("P.E.L.L.I.O.N. retained a turn process with unknown exit state: ", exited.error());
            return;
        }
        exit_code = *exited;
        auto errors = reading_errors.get();
        final_text = take_pellion_runtime_final_text(parser);

        if (launch.kind == PellionRuntimeKind::grok_cli &&
            (ceiling.seen() || (exit_code != 0 && reads_grok_turn_ceiling(final_text.value_or(""))))) {
            std::optional<std::string> recovery_error;
            bool go_on = false;
            {
                auto gate = launch.launch_state->resume_gate.lock();
                if (!gate) {
                    recovery_error = "Pellion resume gate was poisoned before runtime recovery.";
                } else if (is_current() && !runtime.stopping.load()) {
                    auto guard = launch.launch_state->lock.lock();
                    if (!guard) {
                        recovery_error = "Pellion launch-state lock was poisoned before runtime recovery.";
                    } else if (launch.launch_state->phase != PellionLaunchPhase::owned) {
                        recovery_error = "Pellion could not reserve the runtime recovery launch.";
                    } else {
                        // Back to idle so the same launch state can start the continuation.
                        launch.launch_state->phase = PellionLaunchPhase::idle;
                        launch.launch_state->owned.reset();
                        launch.launch_state->changed.notify_all();
                        go_on = true;
                    }
                }
            }
            if (recovery_error) {
                release_pellion_active_run_unless_cancelled(runtime, session_id, launch.cancel);
                fail_pellion_turn_if_current(runtime, account, launch.generation, session_id, *recovery_error,
                                             launch.cancel);
                return;
            }
            if (!go_on) {
                restore_batch();
                return;
            }
            ParsedRuntimeLine note;
            note.items.push_back({{"kind", "thinking"}, {"label", "Grok reached 240 turns; Pellion is continuing automatically"}});
            checkpoint_pellion_turn_progress(runtime, account, launch.generation, session_id, launch.kind, note);
            instruction = std::string(grok_continuation_instruction);
            continuation = true;
            continue;
        }

        // Outcome. A request written just before the end is still taken up, so the
        // session rests on its job instead of going idle without it.
        scan_pellion_background_jobs_at_turn_end(runtime, account, session_id);
        release_pellion_active_run_unless_cancelled(runtime, session_id, launch.cancel);
        if (!is_current()) {
            restore_batch();
            return;
        }
        std::vector<QueuedTurn> next;
        {
            auto gate = runtime.submission_gate.lock();
            if (!gate) {
                (void)persist_failed_pellion_turn(runtime, account, launch.generation, session_id,
                                                  pellion_poisoned::submission_gate);
                return;
            }
            if (!is_current()) return;
            {
                auto guard = runtime.state_lock.lock();
                if (!guard) return;
                if (check_pellion_session_working(runtime, session_id, account) != 0) return;
            }
            if (exit_code == 0) {
                next = complete_pellion_turn(runtime, account, launch.generation, session_id, final_text);
            } else {
                auto detail = redact_pellion_runtime_text(errors, 2000);
                next = persist_failed_pellion_turn(runtime, account, launch.generation, session_id,
                                                   runtime_id + " exited with " + std::to_string(exit_code) +
                                                       (detail.empty() ? "" : ": " + detail));
            }
        }
        // The front end learns that the turn ended without polling for it.
        std::optional<std::string> message;
        if (exit_code != 0) message = runtime_id + " exited with " + std::to_string(exit_code);
        else if (final_text) message = redact_pellion_runtime_text(*final_text, 20000);
        emit_pellion_conversation_event(runtime, session_id, exit_code == 0 ? "finished" : "error", std::nullopt,
                                        message);
        if (next.empty() || runtime.stopping.load()) return;
        auto assessment = check_pellion_resource_headroom(runtime, host.measure_headroom, 0);
        // Only noted on the session: the batch stays queued, the status the outcome wrote
        // stays, and a turn another submission started meanwhile is left running.
        if (assessment.kind == PellionAssessmentKind::denial) {
            defer_pellion_session_for_resources(runtime, account, session_id, assessment.text);
            return;
        }
        // Through the submission gate as a submission dispatches: a fence set meanwhile
        // lands before the snapshot or after the start, never between them.
        Status dispatched = [&]() -> Status {
            auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));
            return dispatch_next_pellion_queued_turn(runtime, session_id, "", {}, std::nullopt, next);
        }();
        if (!dispatched)
            write_pellion_diagnostic("P.E.L.L.I.O.N. preserved a queued batch after dispatch failed: ", dispatched.error());
        return;
    }
}

}  // namespace orvel
