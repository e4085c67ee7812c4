/*
 * Turns a terminal recorded by the runtime into the turn's final state, its events and, for a
 * completed run, an outbound message. The entry point opens a write transaction, reloads the
 * running turn, checks that the terminal matches its seat, and lets the authority check end a
 * stale turn first. What remains goes down the failure path or the completed path. A completed
 * export that fails for a lasting reason is rolled back and replaced by a "blocked" record in a
 * fresh transaction. The doorbell rings after a commit, so whoever it wakes can read the new
 * event.
 */
#include "ombrel/pellion/pellion_terminal_export.h"

#include "ombrel/pellion/pellion_bridge_ids.h"
#include "ombrel/pellion/pellion_terminal_authority.h"
#include "ombrel/pellion/pellion_turn_events.h"

namespace orvel {
namespace {

PellionTurnIdentity identity_of(const PersistedPellionTerminal& terminal, const PellionExportTurn& turn) {
    return {terminal.request_id, turn.conversation_id, turn.lifecycle_id};
}

// Outcomes of the classification step shared by the export's transactions.
enum class Classified { authoritative, stale };

// Must run in an open write transaction. For a stale turn the terminal writes are already made but
// not committed, and the string is the event id to ring; for an authoritative turn the string is
// empty.
Result<std::pair<Classified, std::string>> classify_running(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                            std::string_view request_id, const PellionExportTurn& turn,
                                                            std::string_view now) {
    const PellionTurnIdentity identity{std::string(request_id), turn.conversation_id, turn.lifecycle_id};
    auto stale = TRY(classify_pellion_turn_terminal_authority(db, author, identity, turn.model_id, "running", now));
    if (stale) return std::pair{Classified::stale, std::move(*stale)};
    return std::pair{Classified::authoritative, std::string()};
}

Status blocked_final_export(WorkspaceDatabase& db, const PellionEventAuthor& author,
                            const PersistedPellionTerminal& terminal, const PellionExportTurn& turn,
                            std::string_view cause, const PellionDoorbell& ring) {
    // The failed export may already have appended its "done" and "completed" events. They have to
    // go before the turn is recorded as blocked, and a new BEGIN would fail while the old
    // transaction is open.
    roll_back_if_open(db);
    const std::string summary = "Final export blocked: " + std::string(cause);
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return fail("Unable to begin blocked final export: " + begun.error());
    auto body = [&]() -> Status {
        // The write lock was released between the two transactions, so account and turn are
        // checked afresh. If the account has changed, this returns an error and the turn is not
        // marked blocked.
        TRY(require_unchanged_account_authority(db, author.authority));
        const auto now = now_rfc3339_utc(author.clock);
        auto [classified, stale_event] = TRY(classify_running(db, author, terminal.request_id, turn, now));
        if (classified == Classified::stale) {
            TRY(commit_pellion_step(db, "Unable to commit stale final-export cancellation: "));
            ring(std::move(stale_event));
            return {};
        }
        const auto receipt_id =
            TRY(append_pellion_turn_status_event(db, author, identity_of(terminal, turn), turn.model_id, "blocked", summary));
        // The row stores the summary as cut by the helper, while the event above received it in
        // full.
        TRY(db.run("UPDATE pellion_remote_turns SET state='blocked', terminal_receipt_id=?1, error_summary=?2,"
                   " terminal_at=?3, updated_at=?3"
                   " WHERE owner_account_ref=?4 AND request_id=?5 AND state='running'",
                   receipt_id, cut_pellion_error_summary(summary), now, author.authority.active_account_ref,
                   terminal.request_id));
        // Another writer finished the turn first. The rollback drops the status event just
        // appended, and the call succeeds because nothing is left to block.
        if (db.changes() != 1) {
            if (auto rolled = db.execute("ROLLBACK"); !rolled)
                return fail("Unable to release raced final export: " + rolled.error());
            return {};
        }
        TRY(require_unchanged_account_authority(db, author.authority));
        TRY(commit_pellion_step(db, "Unable to commit blocked final export: "));
        ring(pellion_turn_status_event_id(author.authority.active_account_ref, terminal.request_id, "blocked"));
        return {};
    };
    auto result = body();
    roll_back_if_open(db);
    return result;
}

// Runs in the transaction its caller opened and commits it itself. One string serves as row state,
// event status and part of the event id, so an "interrupted" outcome appears as "cancelled" in all
// three.
Status failure_export(WorkspaceDatabase& db, const PellionEventAuthor& author,
                      const PersistedPellionTerminal& terminal, const PellionExportTurn& turn, std::string_view now,
                      const PellionDoorbell& ring) {
    const std::string state(pellion_failure_terminal_state(terminal.outcome));
    // The milestone reads "failed" for cancelled outcomes as well; the status event that follows
    // carries the distinction.
    TRY(append_pellion_turn_milestone_event(db, author, identity_of(terminal, turn), "failed", terminal.runtime_id, terminal.model_id));
    const auto receipt_id =
        TRY(append_pellion_turn_status_event(db, author, identity_of(terminal, turn), turn.model_id, state, terminal.summary));
    TRY(db.run("UPDATE pellion_remote_turns SET state=?1, terminal_receipt_id=?2, error_summary=?3,"
               " terminal_at=?4, updated_at=?4"
               " WHERE owner_account_ref=?5 AND request_id=?6 AND state='running'",
               state, receipt_id, cut_pellion_error_summary(terminal.summary), now, author.authority.active_account_ref,
               terminal.request_id));
    if (db.changes() != 1) return fail("Pellion terminal state changed before failure export");
    TRY(require_unchanged_account_authority(db, author.authority));
    TRY(commit_pellion_step(db, "Unable to commit failed terminal export: "));
    ring(pellion_turn_status_event_id(author.authority.active_account_ref, terminal.request_id, state));
    return {};
}

Status export_in_transaction(WorkspaceDatabase& db, const PellionEventAuthor& author,
                             const PersistedPellionTerminal& terminal,
                             const PellionDoorbell& ring) {
    TRY(require_unchanged_account_authority(db, author.authority));
    const auto& account = author.authority.active_account_ref;
    // Selecting only running turns with a stored terminal is what makes a repeated export
    // harmless: once a turn has reached a final state, this finds nothing.
    const auto turn = TRY(db.query_optional(
        "SELECT conversation_id, message_id, lifecycle_id, request_event_id, runtime_id, model_id"
        " FROM pellion_remote_turns WHERE owner_account_ref=?1 AND request_id=?2 AND state='running'"
        " AND protected_terminal_json IS NOT NULL",
        [](const db::Statement& row) {
            return PellionExportTurn{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                                     row.column_optional_text(4), row.column_optional_text(5)};
        },
        account, terminal.request_id));
    // No event has been written at this point, so the commit merely closes the transaction. The
    // replay counts as success and the doorbell stays silent.
    if (!turn) return commit_pellion_step(db, "Unable to release completed terminal replay: ");
    // A terminal from another runtime or model must not be published as this turn's answer. The
    // error leaves the turn running, since the entry point rolls back.
    if (turn->runtime_id != terminal.runtime_id || turn->model_id != terminal.model_id)
        return fail("Pellion terminal provenance no longer matches its local seat");
    const auto now = now_rfc3339_utc(author.clock);
    auto [classified, stale_event] = TRY(classify_running(db, author, terminal.request_id, *turn, now));
    // Staleness outranks the runtime's result: even a completed answer is not sent once the turn's
    // authority is gone. The classifier's writes are committed in its place.
    if (classified == Classified::stale) {
        TRY(commit_pellion_step(db, "Unable to commit stale terminal cancellation: "));
        ring(std::move(stale_event));
        return {};
    }
    TRY(require_unchanged_account_authority(db, author.authority));
    if (!is_completed_pellion_terminal(terminal)) return failure_export(db, author, terminal, *turn, now, ring);

    // The answer goes into the same stream as the request event that asked for it.
    const auto stream = TRY(find_pellion_request_stream_id(db, account, turn->request_event_id));
    if (!stream) return fail("Pellion source request stream is unavailable");
    // The ids depend on the account and the request alone, so an export retried after a rollback
    // produces the same message id and idempotency key.
    const auto ids = derive_pellion_final_message_ids(account, terminal.request_id);
    OmbrelOutboundMessageInput input;
    input.conversation_id = turn->conversation_id;
    input.stream_id = *stream;
    // Dereferencing the text relies on the completed check above, which sends other terminals to
    // the failure path.
    input.text = *terminal.final_text;
    input.idempotency_key = ids.idempotency_key;
    input.format = "markdown";
    input.message_id = ids.final_message_id;
    input.request_id = terminal.request_id;
    input.sender_agent_id = "pellion";
    input.correlation_id = terminal.request_id;
    // The message names the "completed" receipt as its cause before that receipt is written. The
    // export step compares the two ids once it exists.
    input.causation_id = ids.completed_receipt_id;
    auto item = export_completed_pellion_final_message(db, author, terminal, *turn, ids, now, input);
    if (!item) {
        // A busy or failing database says nothing about the answer: the turn stays
        // running with its terminal and the next pass exports it again.
        if (is_transient_pellion_failure(db, item.error())) return fail(item.error());
        // The cause is a view into the error held here, which outlives the call. An error text of
        // "no key" would be recorded as "Final export blocked: no key".
        return blocked_final_export(db, author, terminal, *turn, item.error(), ring);
    }
    TRY(commit_pellion_step(db, "Unable to commit Pellion completed export: "));
    // The doorbell gets the message's event id here, whereas the other paths ring with a status
    // event id.
    ring(item->event.event_id);
    return {};
}

}  // namespace

// Outcomes other than these two, an empty one included, become "failed". Test for completion
// before calling, because "completed" would map to "failed" too.
std::string_view pellion_failure_terminal_state(std::string_view outcome) {
    return outcome == "cancelled" || outcome == "interrupted" ? "cancelled" : "failed";
}

Result<std::optional<std::string>> find_pellion_request_stream_id(WorkspaceDatabase& db, std::string_view account_ref,
                                                                  std::string_view event_id) {
    return db.query_optional("SELECT stream_id FROM ombrel_continuity_ledger WHERE owner_account_ref=?1 AND event_id=?2",
                             [](const db::Statement& row) { return row.column_text(0); }, account_ref, event_id);
}

// Both derived ids share the same inputs and differ by prefix, and the third is the receipt id of
// the "completed" status.
PellionFinalMessageIds derive_pellion_final_message_ids(std::string_view account_ref, std::string_view request_id) {
    return {derive_pellion_bridge_id(kPellionFinalMessagePrefix, account_ref, request_id, "final"),
            derive_pellion_bridge_id(kPellionFinalIdempotencyPrefix, account_ref, request_id, "final"),
            pellion_turn_status_receipt_id(account_ref, request_id, "completed")};
}

// Writes the milestone, the status, the message and the row as one unit without committing. The
// caller commits on success and must roll back on error, or a "completed" event could stand
// without its message.
Result<OmbrelMessagesOutboxItem> export_completed_pellion_final_message(
    WorkspaceDatabase& db, const PellionEventAuthor& author,
    const PersistedPellionTerminal& terminal, const PellionExportTurn& turn, const PellionFinalMessageIds& ids,
    std::string_view now, const OmbrelOutboundMessageInput& input) {
    TRY(append_pellion_turn_milestone_event(db, author, identity_of(terminal, turn), "done", terminal.runtime_id, terminal.model_id));
    const auto receipt_id =
        TRY(append_pellion_turn_status_event(db, author, identity_of(terminal, turn), turn.model_id, "completed", terminal.summary));
    // The message input already carries the predicted receipt id as its cause, so a mismatch has
    // to stop the export before the message is queued.
    if (receipt_id != ids.completed_receipt_id) return fail("Pellion completed receipt identity is not deterministic");
    auto item = TRY(queue_ombrel_outbound_message(db, author.data_keys, input,
                                                  OutboundMessageSigner{author.identity, author.signing_key}, author.authority,
                                                  "complete", false, author.clock));
    TRY(db.run("UPDATE pellion_remote_turns SET state='completed', terminal_receipt_id=?1, final_message_id=?2,"
               " terminal_at=?3, updated_at=?3"
               " WHERE owner_account_ref=?4 AND request_id=?5 AND state='running'",
               receipt_id, ids.final_message_id, now, author.authority.active_account_ref, terminal.request_id));
    // The row must still have been "running"; otherwise the error takes the queued message and its
    // events back with the transaction.
    if (db.changes() != 1) return fail("Pellion terminal state changed before completed export");
    TRY(require_unchanged_account_authority(db, author.authority));
    return item;
}

Status export_pellion_remote_terminal(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                      const PersistedPellionTerminal& terminal,
                                      const PellionDoorbell& ring) {
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin Pellion terminal export: " + begun.error());
    auto result = export_in_transaction(db, author, terminal, ring);
    // The transaction opened above may by now be committed, or rolled back and followed by the one
    // for a blocked export. This closes what an early error left open.
    roll_back_if_open(db);
    return result;
}

}  // namespace orvel
