/*
 * Decides whether a turn may still run and, if not, ends it. One query reads four flags for a turn
 * in the expected state, and the first failing group of flags picks the terminal state, status and
 * summary. The status event is then appended and the row closed under the caller's transaction, so
 * an error must lead the caller to roll both back.
 */
#include "ombrel/pellion/pellion_terminal_authority.h"


namespace orvel {
namespace {

// The row itself is matched by account, request and state, and the four columns are its flags.
// Expiry is strict: a session expiring exactly at the given time is no longer current. Text that
// julianday cannot parse yields NULL, which also fails the test.
constexpr std::string_view kExecutionAuthoritySql =
    "SELECT turn.account_generation=?3,"
    " EXISTS (SELECT 1 FROM ombrel_device_sessions session"
    "  JOIN ombrel_trusted_devices trusted"
    "   ON trusted.owner_account_ref=session.owner_account_ref AND trusted.trust_id=session.trust_id"
    "  WHERE session.owner_account_ref=turn.owner_account_ref AND session.session_id=turn.trusted_session_id"
    "   AND session.trust_id=turn.trust_id AND session.revoked_at IS NULL"
    "   AND julianday(session.expires_at)>julianday(?4)"
    "   AND trusted.device_id=turn.source_device_id AND trusted.trust_revision=turn.trust_revision"
    "   AND trusted.state='trusted' AND trusted.revoked_at IS NULL),"
    " EXISTS (SELECT 1 FROM pellion_thread_bindings binding"
    "  WHERE binding.owner_account_ref=turn.owner_account_ref AND binding.conversation_id=turn.conversation_id"
    "   AND binding.orvel_session_id=turn.orvel_session_id AND binding.archived=0"
    "   AND binding.trusted_session_id=turn.trusted_session_id AND binding.trust_id=turn.trust_id"
    "   AND binding.trust_revision=turn.trust_revision AND binding.account_generation=turn.account_generation),"
    " EXISTS (SELECT 1 FROM pellion_activations activation"
    "  WHERE activation.owner_account_ref=turn.owner_account_ref AND activation.activation_id=turn.activation_id"
    "   AND activation.receipt_id IS NOT NULL AND activation.status IN ('accepted','duplicate','noop')"
    "   AND activation.trusted_session_id=turn.trusted_session_id AND activation.trust_id=turn.trust_id"
    "   AND activation.trust_revision=turn.trust_revision"
    "   AND activation.account_generation=turn.account_generation)"
    " FROM pellion_remote_turns turn"
    " WHERE turn.owner_account_ref=?1 AND turn.request_id=?2 AND turn.state=?5";

// The state goes into the turn's row, while the status goes into the event and its id. The two can
// differ.
struct TerminalOutcome {
    std::string_view state;
    std::string_view status;
    std::string_view summary;
};

// Expects at least one flag to be false, since the last return assumes the activation failed.
// Account and device trust outrank the rest: a turn with both a stale session and a stale binding
// becomes "voided_by_revocation", not "blocked".
TerminalOutcome outcome_for(const PellionTurnExecutionAuthority& flags) {
    if (!flags.account_generation_current || !flags.trusted_session_current)
        return {"voided_by_revocation", "cancelled",
                "Pellion remote turn was cancelled because its account or device trust is stale"};
    if (!flags.thread_binding_current)
        return {"blocked", "blocked", "Pellion remote turn binding is no longer valid for the trusted session"};
    return {"blocked", "blocked", "Pellion remote turn activation is no longer accepted for the trusted session"};
}

}  // namespace

Result<std::optional<PellionTurnExecutionAuthority>> read_pellion_turn_execution_authority(
    WorkspaceDatabase& db, const AccountAuthority& authority, std::string_view request_id,
    std::string_view expected_state, std::string_view now) {
    return db.query_optional(
        kExecutionAuthoritySql,
        [](const db::Statement& row) {
            return PellionTurnExecutionAuthority{row.column_int64(0) != 0, row.column_int64(1) != 0,
                                                 row.column_int64(2) != 0, row.column_int64(3) != 0};
        },
        authority.active_account_ref, request_id, authority.authority_revision, now, expected_state);
}

Result<std::optional<std::string>> classify_pellion_turn_terminal_authority(
    WorkspaceDatabase& db, const PellionEventAuthor& author, const PellionTurnIdentity& turn,
    const std::optional<std::string>& model_id, std::string_view expected_state, std::string_view now) {
    const auto& authority = author.authority;
    TRY(require_unchanged_account_authority(db, authority));
    const auto flags = TRY(read_pellion_turn_execution_authority(db, authority, turn.request_id, expected_state, now));
    // A missing row and a fully current turn give the same empty answer. Callers that go on to
    // write must therefore test the state again in their own update.
    if (!flags || flags->all_current()) return std::optional<std::string>{};
    // A turn ended straight from the queue gets its "queued" event ahead of the terminal one,
    // without a model.
    if (expected_state == "queued")
        TRY(append_pellion_turn_status_event(db, author, turn, std::nullopt, "queued", kPellionQueuedSummary));
    const auto outcome = outcome_for(*flags);
    const auto receipt_id =
        TRY(append_pellion_turn_status_event(db, author, turn, model_id, outcome.status, outcome.summary));
    TRY(db.run("UPDATE pellion_remote_turns SET state=?1, terminal_receipt_id=?2, error_summary=?3,"
               " terminal_at=?4, updated_at=?4"
               " WHERE owner_account_ref=?5 AND request_id=?6 AND state=?7",
               outcome.state, receipt_id, outcome.summary, now, authority.active_account_ref, turn.request_id,
               expected_state));
    // If the row left the expected state, the events just appended describe a change that did not
    // happen. The error makes the caller discard them.
    if (db.changes() != 1) return fail("Pellion turn changed before terminal authority classification");
    TRY(require_unchanged_account_authority(db, authority));
    // The id is built from the status, so a row in "voided_by_revocation" is announced under its
    // "cancelled" event.
    return std::optional<std::string>{
        pellion_turn_status_event_id(authority.active_account_ref, turn.request_id, outcome.status)};
}

}  // namespace orvel
