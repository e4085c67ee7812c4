#include "pellion/turns/pellion_turn_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/private_folder.h"
#include "core/ids.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/sessions/pellion_remote_turn_host.h"
#include "pellion/turns/pellion_delegate_skill_text.h"
#include "pellion/turns/pellion_stream_journal.h"
#include "pellion/turns/pellion_turn_outcomes.h"
#include "platform/process.h"

namespace orvel {

namespace fs = std::filesystem;

fs::path pellion_delegate_skill_path(const fs::path& root) { return root / "skills" / "delegate" / "SKILL.md"; }

namespace {

// Written aside and moved into place whole: a file that exists is never seeded again,
// so a write cut short (a full disk) must not leave a part of it behind.
Status seed_whole_file(const fs::path& path, std::string_view content) {
    auto refused = [&](int error) {
        return fail("ORVEL OS could not seed " + path.string() + ": " + platform::errno_text(error));
    };
    auto aside = path;
    aside += ".seeding";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return refused(errno);
    int error = 0;
    for (std::size_t written = 0; written < content.size() && !error;) {
        const auto count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno != EINTR) error = errno;
        else if (count == 0) error = EIO;
        else if (count > 0) written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(aside.c_str(), path.c_str()) != 0) error = errno;
    if (error) ::unlink(aside.c_str());
    if (error) return refused(error);
    return {};
}

}  // namespace

Status seed_pellion_delegate_skill(const fs::path& root) {
    const auto folder = root / "skills" / "delegate";
    if (auto made = platform::ensure_private_folder(folder / "references"); !made)
        return fail("ORVEL OS could not create its native Delegate skill: " + made.error());
    for (const auto& file : pellion_delegate_skill_files()) {
        const auto path = folder / file.relative_path;
        std::error_code missing;
        (void)fs::symlink_status(path, missing);
        if (!missing) continue;
        TRY(seed_whole_file(path, file.content));
    }
    return {};
}

void repair_pellion_sessions_after_restart(PellionStore& store, std::uint64_t now_ms) {
    for (auto& [session_id, record] : store.sessions) {
        auto& session = record.session;
        bool orphaned = false;
        for (auto& job : record.background_jobs) {
            if (job.status != "running") continue;
            orphaned = true;
            job.status = "orphaned";
            job.finished_at = now_ms;
            job.exit_code.reset();
            (void)append_pellion_session_event(
                record, nlohmann::json{{"kind", "job"},
                                       {"jobId", job.id},
                                       {"label", job.label},
                                       {"status", "orphaned"},
                                       {"exitCode", nullptr},
                                       {"durationMs", now_ms > job.started_at ? now_ms - job.started_at : 0},
                                       {"logTail", redact_pellion_runtime_text(read_file_tail(job.log_path), 20000)}});
            QueuedTurn wake;
            wake.request_id = "wake-restart-" + new_uuid_v4_hyphenated();
            wake.text = "[ORVEL background job event — not typed by the user] ORVEL restarted while job \"" + job.label +
                        "\" was running; the job was terminated and its result is unknown. Log: " + job.log_path +
                        ". Decide whether to re-run it.";
            wake.queued_at = now_ms;
            record.pending_turns.push_back(std::move(wake));
        }
        if (orphaned) session.queued_count = record.pending_turns.size();
        session.background_job_count = count_running_background_jobs(record.background_jobs);
        if (!record.inflight_queued_batch.empty())
            move_pellion_inflight_batch_to_queue(record, "Preserved after ORVEL OS restarted");
        if (session.status == "working" || session.status == "switching") {
            session.status = "idle";
            session.last_line = "Interrupted when ORVEL OS restarted";
            (void)append_pellion_session_event(record, nlohmann::json{{"kind", "turn_done"},
                                                                      {"outcome", "interrupted"},
                                                                      {"summary", "Interrupted when ORVEL OS restarted"}});
        } else if (session.status == "resting") {
            session.status = "idle";
            session.last_line = "ORVEL restarted — background-job wake pending";
        }
        record.native_sessions.clear();
        session.pending_model_id.reset();
        std::vector<std::string> running;
        for (const auto& order : record.work_orders)
            if (order.status == "running") running.push_back(order.id);
        set_pellion_work_order_status(record, running, "interrupted", "Interrupted when ORVEL OS restarted", now_ms);
    }
    for (auto& [account, models] : store.account_models) models.pending_model_id.reset();
    store.pending_model_id.reset();
}

Result<std::shared_ptr<PellionRuntime>> open_pellion_runtime(const fs::path& root,
                                                             std::shared_ptr<MemoryCommandState> memory) {
    register_pellion_remote_turn_host_factory();
    TRY(seed_pellion_delegate_skill(root));
    auto state = TRY(read_pellion_state_at_startup(pellion_state_paths(root)));
    auto runtime = assemble_pellion_runtime(root, std::move(memory), std::move(state.store));
    // A newer version's sessions and journals are its own to repair: they stay as read,
    // since nothing of a repair here could be saved.
    if (runtime->store.schema_version > pellion_state_schema_version) return runtime;
    auto guard = TRY(lock_pellion(runtime->state_lock, pellion_poisoned::state));
    // Repaired in place: a failure here drops the whole runtime, so no copy is kept.
    // The one save of the start is told an unchanged store by the bytes just read.
    auto& store = runtime->store;
    TRY(recover_pellion_stream_journal(runtime->paths.runtime_folder, store));
    repair_pellion_sessions_after_restart(store, unix_time_millis_now());
    TRY(save_pellion_state_over(runtime->paths.state_file, store, state.held));
    for (const auto& [session_id, record] : runtime->store.sessions)
        clear_pellion_stream_journal(runtime->paths.runtime_folder, session_id);
    return runtime;
}

}  // namespace orvel
