#include "ombrel/pellion/pellion_remote_claim.h"

#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_bridge_tables.h"
#include "ombrel/pellion/pellion_terminal_authority.h"

namespace orvel {
namespace {

constexpr std::string_view kAttachmentRefusal =
    "Pellion remote attachment materialization is not yet available; provider was not called";
constexpr std::string_view kSeatChangedRefusal =
    "Pellion local model policy changed after the execution seat was receipted; provider was not called";

// Phone-visible writes begin immediate: a deferred transaction that reads first
// fails at once with "database is locked" when another connection wrote meanwhile.
Status begin_step(WorkspaceDatabase& db, std::string_view failure) {
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return fail(std::string(failure) + begun.error());
    return {};
}

// The head's own fault, as opposed to a failure of the moment.
struct RowFault {
    std::string reason;
};

Status claim_statement(WorkspaceDatabase& db, const AccountAuthority& authority, const PellionHeadTurn& head,
                       const PellionExecutionSeat& seat, std::string_view now) {
    auto claimed = db.run(
        "UPDATE pellion_remote_turns AS turn SET state='running', attempt_count=attempt_count+1,"
        " runtime_id=?1, model_id=?2, started_at=?3, updated_at=?3"
        " WHERE owner_account_ref=?4 AND request_id=?5 AND state='queued'"
        " AND account_generation=?6 AND orvel_session_id=?7"
        " AND EXISTS (SELECT 1 FROM pellion_thread_bindings binding"
        "  WHERE binding.owner_account_ref=turn.owner_account_ref AND binding.conversation_id=turn.conversation_id"
        "   AND binding.orvel_session_id=turn.orvel_session_id AND binding.archived=0"
        "   AND binding.trusted_session_id=turn.trusted_session_id AND binding.trust_id=turn.trust_id"
        "   AND binding.trust_revision=turn.trust_revision AND binding.account_generation=turn.account_generation)"
        " AND EXISTS (SELECT 1 FROM pellion_activations activation"
        "  WHERE activation.owner_account_ref=turn.owner_account_ref AND activation.activation_id=turn.activation_id"
        "   AND activation.receipt_id IS NOT NULL AND activation.status IN ('accepted','duplicate','noop')"
        "   AND activation.trusted_session_id=turn.trusted_session_id AND activation.trust_id=turn.trust_id"
        "   AND activation.trust_revision=turn.trust_revision"
        "   AND activation.account_generation=turn.account_generation)"
        " AND EXISTS (SELECT 1 FROM ombrel_device_sessions session"
        "  JOIN ombrel_trusted_devices trusted"
        "   ON trusted.owner_account_ref=session.owner_account_ref AND trusted.trust_id=session.trust_id"
        "  WHERE session.owner_account_ref=turn.owner_account_ref AND session.session_id=turn.trusted_session_id"
        "   AND session.trust_id=turn.trust_id AND session.revoked_at IS NULL"
        "   AND julianday(session.expires_at)>julianday(?3)"
        "   AND trusted.device_id=turn.source_device_id AND trusted.trust_revision=turn.trust_revision"
        "   AND trusted.state='trusted' AND trusted.revoked_at IS NULL)",
        seat.runtime_id, seat.model_id, now, authority.active_account_ref, head.request_id,
        authority.authority_revision, head.orvel_session_id);
    if (!claimed) return fail("Unable to claim Pellion remote turn: " + claimed.error());
    return {};
}

enum class ClaimResult { claimed, raced };

Result<ClaimResult> claim_in_transaction(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                         const PellionHeadTurn& head, const PellionExecutionSeat& seat,
                                         std::optional<std::string>& milestone) {
    const auto& authority = author.authority;
    const auto now = now_rfc3339_utc(author.clock);
    TRY(require_unchanged_account_authority(db, authority));
    TRY(append_pellion_turn_status_event(db, author, head.identity(), std::nullopt, "queued", kPellionQueuedSummary));
    TRY(claim_statement(db, authority, head, seat, now));
    if (db.changes() != 1) {
        if (auto released = db.execute("ROLLBACK"); !released)
            return fail("Unable to release unclaimed Pellion turn: " + released.error());
        return ClaimResult::raced;
    }
    TRY(append_pellion_turn_status_event(db, author, head.identity(), seat.model_id, "running",
                                         kPellionRunningSummary));
    milestone = TRY(append_pellion_turn_milestone_event(db, author, head.identity(), "work_started", seat.runtime_id,
                                                        seat.model_id));
    TRY(require_unchanged_account_authority(db, authority));
    TRY(commit_pellion_step(db, "Unable to commit Pellion remote claim: "));
    return ClaimResult::claimed;
}

// Steps 2 to 9 of the head: everything after the head was read.
Result<std::variant<PellionHeadStep, RowFault>> process_head(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                             PellionRemoteTurnHost& host, const PellionHeadTurn& head,
                                                             const PellionDoorbell& ring) {
    using Outcome = std::variant<PellionHeadStep, RowFault>;
    const PellionHeadStep handled{PellionHeadOutcome::blocked_or_classified, std::nullopt};
    const auto& account = author.authority.active_account_ref;
    auto request = open_protected_continuity_json(
        author.data_keys, db,
        pellion_remote_turn_request_binding(account, head.request_id, head.request_revision, head.source_device_id),
        head.protected_request_json);
    if (!request) {
        if (is_transient_pellion_failure(db, request.error())) return fail(request.error());
        return Outcome{RowFault{request.error()}};
    }
    const auto content = request->is_object() ? request->find("content") : request->end();
    if (!request->is_object() || content == request->end() || !content->is_string())
        return Outcome{RowFault{"Pellion remote request content is unavailable"}};
    const std::string instruction = content->get<std::string>();
    const auto refs = request->find("attachmentRefs");
    const bool has_attachments = refs != request->end() && refs->is_array() && !refs->empty();

    const auto flags = TRY(read_pellion_turn_execution_authority(db, author.authority, head.request_id, "queued",
                                                                 now_rfc3339_utc(author.clock)));
    if (flags && !flags->all_current()) {
        TRY(classify_stale_pellion_remote_turn_head(db, author, head, ring));
        return Outcome{handled};
    }
    if (auto refusal = TRY(host.check_remote_session(head.orvel_session_id))) {
        TRY(block_queued_pellion_remote_turn(db, author, head, *refusal, ring));
        return Outcome{handled};
    }
    if (has_attachments) {
        TRY(block_queued_pellion_remote_turn(db, author, head, kAttachmentRefusal, ring));
        return Outcome{handled};
    }
    const auto selected = TRY(host.reserve_remote_execution_seat(head.orvel_session_id, instruction));
    if (head.runtime_id.has_value() != head.model_id.has_value())
        return Outcome{RowFault{"Pellion remote turn has a partially persisted local execution seat"}};
    if (head.runtime_id && (*head.runtime_id != selected.runtime_id || *head.model_id != selected.model_id)) {
        TRY(block_queued_pellion_remote_turn(db, author, head, kSeatChangedRefusal, ring));
        return Outcome{handled};
    }

    TRY(begin_step(db, "Unable to begin Pellion remote claim: "));
    std::optional<std::string> milestone;
    auto claimed = claim_in_transaction(db, author, head, selected, milestone);
    roll_back_if_open(db);
    if (!claimed) return fail(claimed.error());
    if (*claimed == ClaimResult::raced) {
        if (TRY(classify_stale_pellion_remote_turn_head(db, author, head, ring))) return Outcome{handled};
        return fail("Pellion remote claim failed despite current durable authority");
    }
    ring(pellion_turn_status_event_id(account, head.request_id, "running"));
    if (milestone) ring(std::move(*milestone));
    return Outcome{PellionHeadStep{PellionHeadOutcome::claimed, PellionClaimedTurn{head, instruction, selected}}};
}

}  // namespace

Result<std::optional<PellionHeadTurn>> read_next_queued_pellion_remote_turn(WorkspaceDatabase& db,
                                                                           std::string_view account_ref) {
    return db.query_optional(
        "SELECT request_id, request_event_id, request_revision, conversation_id, message_id, orvel_session_id,"
        " lifecycle_id, source_device_id, protected_request_json, runtime_id, model_id"
        " FROM pellion_remote_turns WHERE owner_account_ref=?1 AND state='queued'"
        " ORDER BY queued_at ASC, request_id ASC LIMIT 1",
        [](const db::Statement& row) {
            return PellionHeadTurn{row.column_text(0), row.column_text(1),  row.column_int64(2),
                                   row.column_text(3), row.column_text(4),  row.column_text(5),
                                   row.column_text(6), row.column_text(7),  row.column_text(8),
                                   row.column_optional_text(9), row.column_optional_text(10)};
        },
        account_ref);
}

Result<PellionHeadStep> run_pellion_head_turn_step(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                   PellionRemoteTurnHost& host, const PellionDoorbell& ring) {
    const auto head = TRY(read_next_queued_pellion_remote_turn(db, author.authority.active_account_ref));
    if (!head) return PellionHeadStep{};
    auto processed = process_head(db, author, host, *head, ring);
    std::optional<std::string> fault;
    if (!processed) {
        // A request stream that is gone fails every status of the turn: the row
        // can never move on its own.
        if (processed.error() != kPellionRequestStreamUnavailable) return fail(processed.error());
        fault = processed.error();
    } else if (auto* row_fault = std::get_if<RowFault>(&*processed)) {
        fault = row_fault->reason;
    }
    if (!fault) return std::get<PellionHeadStep>(*processed);
    TRY(end_pellion_turn_for_row_fault(db, author, head->identity(), head->model_id, "queued", *fault, ring));
    return PellionHeadStep{PellionHeadOutcome::blocked_or_classified, std::nullopt};
}

Status block_queued_pellion_remote_turn(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                        const PellionHeadTurn& head, std::string_view reason,
                                        const PellionDoorbell& ring) {
    const auto now = now_rfc3339_utc(author.clock);
    TRY(begin_step(db, "Unable to begin Pellion blocked transition: "));
    auto body = [&]() -> Status {
        TRY(append_pellion_turn_status_event(db, author, head.identity(), std::nullopt, "queued",
                                             kPellionQueuedSummary));
        const auto receipt = TRY(append_pellion_turn_status_event(db, author, head.identity(), std::nullopt,
                                                                  "blocked", reason));
        TRY(db.run("UPDATE pellion_remote_turns SET state='blocked', terminal_receipt_id=?1, error_summary=?2,"
                   " terminal_at=?3, updated_at=?3"
                   " WHERE owner_account_ref=?4 AND request_id=?5 AND state='queued'",
                   receipt, cut_pellion_error_summary(reason), now, author.authority.active_account_ref,
                   head.request_id));
        if (db.changes() != 1) return fail("Pellion queued turn changed before blocked transition");
        TRY(require_unchanged_account_authority(db, author.authority));
        return commit_pellion_step(db, "Unable to commit Pellion blocked transition: ");
    };
    auto result = body();
    roll_back_if_open(db);
    TRY(result);
    ring(pellion_turn_status_event_id(author.authority.active_account_ref, head.request_id, "blocked"));
    return {};
}

Result<bool> classify_stale_pellion_remote_turn_head(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                     const PellionHeadTurn& head, const PellionDoorbell& ring) {
    const auto now = now_rfc3339_utc(author.clock);
    TRY(begin_step(db, "Unable to begin Pellion stale-head classification: "));
    auto changed = classify_pellion_turn_terminal_authority(db, author, head.identity(), head.model_id, "queued", now);
    if (!changed) {
        roll_back_if_open(db);
        return fail(changed.error());
    }
    if (!*changed) {
        if (auto released = db.execute("ROLLBACK"); !released)
            return fail("Unable to release raced Pellion candidate: " + released.error());
        return false;
    }
    TRY(commit_pellion_step(db, "Unable to commit Pellion stale head: "));
    ring(std::move(**changed));
    return true;
}

Status block_pellion_remote_turn_after_launch_failure(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                      const PellionClaimedTurn& claimed, std::string_view message,
                                                      const PellionDoorbell& ring) {
    const auto& head = claimed.head;
    const auto& account = author.authority.active_account_ref;
    const auto now = now_rfc3339_utc(author.clock);
    TRY(begin_step(db, "Unable to begin Pellion blocked transition: "));
    std::optional<std::string> rung;
    auto body = [&]() -> Status {
        TRY(require_unchanged_account_authority(db, author.authority));
        auto stale = TRY(classify_pellion_turn_terminal_authority(db, author, head.identity(), claimed.seat.model_id,
                                                                  "running", now));
        if (stale) {
            TRY(commit_pellion_step(db, "Unable to commit stale pre-launch cancellation: "));
            rung = std::move(*stale);
            return {};
        }
        const auto running = TRY(db.query_optional(
            "SELECT state='running' FROM pellion_remote_turns WHERE owner_account_ref=?1 AND request_id=?2",
            [](const db::Statement& row) { return row.column_int64(0) != 0; }, account, head.request_id));
        if (!running || !*running)
            return commit_pellion_step(db, "Unable to release fenced pre-launch result: ");
        const auto receipt = TRY(append_pellion_turn_status_event(db, author, head.identity(), claimed.seat.model_id,
                                                                  "blocked", message));
        if (auto blocked = db.run("UPDATE pellion_remote_turns SET state='blocked', terminal_receipt_id=?1,"
                                  " error_summary=?2, terminal_at=?3, updated_at=?3"
                                  " WHERE owner_account_ref=?4 AND request_id=?5 AND state='running'",
                                  receipt, cut_pellion_error_summary(message), now, account, head.request_id);
            !blocked)
            return fail("Unable to block Pellion remote turn: " + blocked.error());
        if (db.changes() != 1) return fail("Pellion remote turn changed before blocked transition");
        TRY(require_unchanged_account_authority(db, author.authority));
        TRY(commit_pellion_step(db, "Unable to commit Pellion blocked transition: "));
        rung = pellion_turn_status_event_id(account, head.request_id, "blocked");
        return {};
    };
    auto result = body();
    roll_back_if_open(db);
    TRY(result);
    if (rung) ring(std::move(*rung));
    return {};
}

Status end_pellion_turn_for_row_fault(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                      const PellionTurnIdentity& turn, const std::optional<std::string>& model_id,
                                      std::string_view expected_state, std::string_view reason,
                                      const PellionDoorbell& ring) {
    const auto& account = author.authority.active_account_ref;
    const auto now = now_rfc3339_utc(author.clock);
    TRY(begin_step(db, "Unable to begin Pellion blocked transition: "));
    std::optional<std::string> receipt;
    auto body = [&]() -> Status {
        TRY(require_unchanged_account_authority(db, author.authority));
        auto status = [&]() -> Result<std::string> {
            if (expected_state == "queued")
                TRY(append_pellion_turn_status_event(db, author, turn, std::nullopt, "queued", kPellionQueuedSummary));
            return append_pellion_turn_status_event(db, author, turn, model_id, "blocked", reason);
        }();
        if (status) receipt = std::move(*status);
        else if (status.error() != kPellionRequestStreamUnavailable) return fail(status.error());
        TRY(db.run("UPDATE pellion_remote_turns SET state='blocked', terminal_receipt_id=?1, error_summary=?2,"
                   " terminal_at=?3, updated_at=?3 WHERE owner_account_ref=?4 AND request_id=?5 AND state=?6",
                   receipt, cut_pellion_error_summary(reason), now, account, turn.request_id, expected_state));
        if (db.changes() != 1) return fail("Pellion queued turn changed before blocked transition");
        TRY(require_unchanged_account_authority(db, author.authority));
        return commit_pellion_step(db, "Unable to commit Pellion blocked transition: ");
    };
    auto result = body();
    roll_back_if_open(db);
    TRY(result);
    if (receipt) ring(pellion_turn_status_event_id(account, turn.request_id, "blocked"));
    return {};
}

}  // namespace orvel
