/*
 * Creates, deletes, renames and archives the coding sessions kept in the account's store. Creation
 * settles the folder first, over ssh if a source host is given, and only then opens the store.
 * Deleting and archiving take the submission gate, refuse while a run is active, then open the
 * session access and refuse while turns are queued; keep that lock order in both. Renaming takes
 * no gate and has no such refusals. Writes go through access.change, and a failing TRY leaves the
 * function before the later steps.
 */
#include "pellion/sessions/pellion_sessions.h"

#include "core/ids.h"
#include "core/shell_single_quote.h"
#include "core/text.h"
#include "pellion/attachments/pellion_attachments.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_remote_hosts.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/turns/pellion_session_workspace.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel {

namespace {

// Missing, empty and whitespace-only text all count as not given.
bool session_is_blank(const std::optional<std::string>& text) {
    return !text || trim_unicode_whitespace(*text).empty();
}

// Where the new session runs; checked (and probed over ssh) before any lock.
Result<PellionSessionWorkspace> session_location(const PellionSessionRequest& request) {
    PellionSessionWorkspace workspace;
    // Without a source host the project path is a folder on this computer, and the request's
    // local_path is not looked at.
    if (session_is_blank(request.source_host)) {
        workspace.project_path = lossy_utf8(TRY(resolve_pellion_local_project_path(request.project_path)).string());
        return workspace;
    }
    auto host = TRY(validate_pellion_ssh_host(*request.source_host));
    auto folder = TRY(check_pellion_source_folder(request.project_path));
    // Quoting keeps the folder a single shell word on the far side, so a path with spaces or shell
    // characters is tested as one path and not run as part of the command.
    const auto quoted = shell_single_quote(folder);
    auto probe = TRY(run_pellion_ssh_command(host, "test -d " + quoted + " && printf '%s' " + quoted));
    if (!probe.succeeded) {
        // A missing folder makes "test -d" fail without printing anything, so an empty error text
        // leads to the "not found" message. When ssh itself fails it usually says why, and that
        // reason is shown after redaction.
        auto detail = redact_pellion_runtime_text(probe.standard_error, 280);
        if (!detail.empty()) return fail("ORVEL OS could not open that folder on " + host + ": " + detail);
        return fail("That source folder was not found on " + host + ": " + folder);
    }
    // Optional folder on this computer that goes with the remote one. It is checked like a local
    // project path, and a bad one fails the whole creation.
    if (!session_is_blank(request.local_path))
        workspace.local_path = TRY(resolve_pellion_local_project_path(*request.local_path));
    workspace.source_host = std::move(host);
    workspace.project_path = std::move(folder);
    return workspace;
}

// Runs while the caller holds the submission gate.
Status session_refuse_active_run(PellionRuntime& runtime, std::string_view session_id, std::string_view refusal) {
    // This lock is released on return, so the finding stays useful afterwards only through the
    // gate the caller still holds.
    auto guard = TRY(lock_pellion(runtime.active_run_lock, pellion_poisoned::active_run_on_delete));
    if (pellion_turn_host(runtime).active_runs.contains(std::string(session_id))) return fail(std::string(refusal));
    return {};
}

// A batch already taken from the queue but still in flight counts as well as turns that wait.
bool session_has_queued_turns(const SessionRecord& record) {
    return !record.pending_turns.empty() || !record.inflight_queued_batch.empty();
}

}  // namespace

std::string pellion_session_default_title(std::string_view project_path) {
    auto last = pellion_last_path_component(project_path, true);
    // A folder name that isn't valid UTF-8 can't serve as a title and falls through to the fixed
    // one.
    if (last && is_valid_utf8(*last)) return *last;
    return "New session";
}

Result<CodingSession> create_pellion_session(PellionRuntime& runtime, const PellionSessionRequest& request) {
    // Comes before the session access is opened, so a slow ssh probe doesn't hold up other users
    // of the store.
    auto workspace = TRY(session_location(request));
    // A given title is stored as it stands, untrimmed; trimming here only decides whether it is
    // blank.
    std::string title = session_is_blank(request.title) ? pellion_session_default_title(workspace.project_path)
                                                        : *request.title;
    auto access = TRY(open_pellion_session_access(runtime));
    CodingSession session;
    session.id = "ses-" + new_uuid_v4_hyphenated();
    session.title = std::move(title);
    session.project_path = workspace.project_path;
    session.source_host = workspace.source_host;
    if (workspace.local_path) session.local_path = lossy_utf8(workspace.local_path->string());
    session.model_id = resolve_pellion_session_model(access.store().account_models, access.account_ref()).active_model_id;
    const auto kind = pellion_runtime_kind_for_model(session.model_id);
    // A Hermes model is recorded with the runtime "claude-code"; other kinds keep their own id.
    session.runtime = kind == PellionRuntimeKind::hermes ? "claude-code" : std::string(pellion_runtime_kind_id(kind));
    session.model_policy = "fixed";
    session.status = "idle";
    session.created_at = unix_time_millis_now();
    // Copied from created_at instead of reading the clock again, so a new session has two equal
    // times.
    session.updated_at = session.created_at;
    TRY(access.change([&](PellionStore& store) -> Status {
        SessionRecord record;
        record.owner_account_ref = access.account_ref();
        // The record takes a copy, so the session returned below matches what was stored.
        record.session = session;
        store.sessions[session.id] = std::move(record);
        return {};
    }));
    return session;
}

Status delete_pellion_session(PellionRuntime& runtime, std::string_view session_id) {
    // Trimmed once, so the run check, the lookup and the erase use the same key.
    const std::string id(trim_unicode_whitespace(session_id));
    auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));
    TRY(session_refuse_active_run(runtime, id, "Interrupt the active run before deleting this thread."));
    auto access = TRY(open_pellion_session_access(runtime));
    auto* record = TRY(access.session(id));
    if (session_has_queued_turns(*record)) return fail("Remove queued instructions before deleting this thread.");
    // The erase destroys the record that the pointer above refers to, so the queue check has to
    // come first.
    return access.change([&](PellionStore& store) -> Status {
        store.sessions.erase(id);
        return {};
    });
}

Result<CodingSession> rename_pellion_session(PellionRuntime& runtime, std::string_view session_id,
                                             std::string_view title) {
    const std::string id(trim_unicode_whitespace(session_id));
    const auto trimmed = trim_unicode_whitespace(title);
    if (trimmed.empty()) return fail("Give this thread a name before renaming it.");
    // Cuts on whole characters, not bytes, so a multi-byte character is never split.
    const std::string new_title(utf8_prefix_scalars(trimmed, 120));
    auto access = TRY(open_pellion_session_access(runtime));
    auto* record = TRY(access.session(id));
    // Compared after trimming and cutting: a 130-character title whose first 120 match the current
    // one changes nothing, and updated_at stays too.
    if (record->session.title == new_title) return record->session;
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& session = store.sessions.at(id).session;
        session.title = new_title;
        session.updated_at = unix_time_millis_now();
        return {};
    }));
    // Read back from the store so the caller gets the new title together with its new time.
    return access.store().sessions.at(id).session;
}

Result<CodingSession> set_pellion_session_archived(PellionRuntime& runtime, std::string_view session_id,
                                                   bool archived) {
    const std::string id(trim_unicode_whitespace(session_id));
    auto gate = TRY(lock_pellion(runtime.submission_gate, pellion_poisoned::submission_gate));
    TRY(session_refuse_active_run(runtime, id, "Interrupt the active run before archiving this thread."));
    auto access = TRY(open_pellion_session_access(runtime));
    auto* record = TRY(access.session(id));
    if (session_has_queued_turns(*record)) return fail("Remove queued instructions before archiving this thread.");
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& session = store.sessions.at(id).session;
        // One clock reading serves both fields, so archived_at and updated_at are equal right
        // after archiving. Archiving again moves both forward; unarchiving clears archived_at and
        // still moves updated_at.
        const auto now = unix_time_millis_now();
        if (archived) session.archived_at = now;
        else session.archived_at.reset();
        session.updated_at = now;
        return {};
    }));
    return access.store().sessions.at(id).session;
}

}  // namespace orvel
