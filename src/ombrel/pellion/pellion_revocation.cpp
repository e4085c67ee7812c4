/*
 * Ends a revoked device's Pellion work in two phases joined by the outcome record. Inside the
 * caller's transaction, requested activations are rejected, queued turns are ended, and running
 * turns are fenced on the host and marked "cancellation_pending". A database rollback does not
 * undo host fences, so after one the caller passes the outcome to the release step. After the
 * commit, the apply step takes the turns in order, stopping one on the host and then confirming it
 * in its own transaction. Rows still pending are settled one per call, with the cancellation
 * rebuilt from the database.
 */
#include "ombrel/pellion/pellion_revocation.h"

#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/pellion/pellion_activation_receipts.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/pellion/pellion_terminal_authority.h"
#include "ombrel/pellion/pellion_turn_events.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

// Host fences are lifted only for entries whose runtime_fenced is set. An entry recorded while no
// host was present has nothing on the host to lift, and a null host makes the call do nothing.
void clear_fences(const std::vector<PellionRevocationCancellation>& cancellations, PellionRemoteTurnHost* host) {
    if (!host) return;
    for (const auto& c : cancellations)
        if (c.runtime_fenced) host->clear_cancellation_fence(c.account_ref, c.session_id, c.request_id);
}

// The outcome is an out parameter, not a return value, so that on an early failure the caller
// still sees which host fences were already set and can lift them.
Status fence_in_order(WorkspaceDatabase& db, const PellionEventAuthor& author, std::string_view trust_id,
                      std::string_view now, PellionRemoteTurnHost* host, PellionRevocationOutcome& outcome) {
    const auto& account = author.authority.active_account_ref;
    struct Live {
        std::string request_id, conversation_id, lifecycle_id, state;
        std::optional<std::string> model_id;
        std::string session_id;
    };
    // The turns are collected before the loop updates their state, so those updates cannot disturb
    // the selection. Equal queued_at values fall back to request_id, which keeps the event order
    // repeatable.
    const auto turns = TRY(db.query_all(
        "SELECT request_id, conversation_id, lifecycle_id, state, model_id, orvel_session_id"
        " FROM pellion_remote_turns WHERE owner_account_ref=?1 AND trust_id=?2"
        " AND state IN ('queued','running') ORDER BY queued_at ASC, request_id ASC",
        [](const db::Statement& row) {
            return Live{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                        row.column_optional_text(4), row.column_text(5)};
        },
        account, trust_id));
    for (const auto& turn : turns) {
        const PellionTurnIdentity identity{turn.request_id, turn.conversation_id, turn.lifecycle_id};
        if (turn.state == "queued") {
            // The classifier ends a turn only when one of its authority checks fails, so the
            // caller must have written the revocation in this transaction first. An empty answer
            // here means the turn still counted as valid or had left the queue, and the whole
            // attempt fails.
            auto ended = TRY(classify_pellion_turn_terminal_authority(db, author, identity, turn.model_id, "queued", now));
            if (!ended) return fail("Revoked queued Pellion turn still matched current execution authority");
            outcome.event_ids.push_back(std::move(*ended));
            continue;
        }
        // The host is fenced before the row changes. If the host refuses, the function returns
        // with this turn neither marked nor recorded, and the earlier entries are enough to undo
        // the rest.
        if (host) TRY(host->set_cancellation_fence(account, turn.session_id, turn.request_id));
        // Recording comes straight after the fence and before the update. If the update then
        // fails, this entry is already in the outcome and its fence gets lifted.
        outcome.cancellations.push_back({account, turn.request_id, turn.conversation_id, turn.session_id,
                                         turn.lifecycle_id, turn.model_id, host != nullptr});
        if (auto fenced = db.run("UPDATE pellion_remote_turns SET state='cancellation_pending', error_summary=?4,"
                                 " updated_at=?1 WHERE owner_account_ref=?2 AND request_id=?3 AND state='running'",
                                 now, account, turn.request_id, kPellionRevocationFenceSummary);
            !fenced)
            return fail("Unable to fence running Pellion turn for cancellation: " + fenced.error());
        // An update that matches no row is not an error to the database, so the count is checked.
        // Zero means the turn is no longer "running", and going on would leave a host fence
        // without a pending row.
        if (db.changes() != 1) return fail("Running Pellion turn changed before its cancellation fence committed");
    }
    // The account is checked again after the writes, so a fence set is not handed back under an
    // authority that changed during the loop.
    return require_unchanged_account_authority(db, author.authority);
}

std::shared_ptr<PellionRemoteTurnHost> process_host() { return installed_pellion_remote_turn_host(); }

// Runs with an author whose data keys are those of the process's credential store.
template <class Step>
auto with_process_author(const PellionRevocationContext& c, Step step) {
    // The key store and the author are locals of this call. The step has to finish its work before
    // returning and must not keep a reference to the author.
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    const PellionEventAuthor author{c.authority, c.identity, c.signing_key, data_keys, c.clock};
    return step(author);
}

}  // namespace

// Only activations still in "requested" are touched, oldest first. The account authority is
// checked before the read and again after the last receipt, and an error leaves the receipts
// already written to the caller's rollback.
Result<std::vector<std::string>> reject_pellion_activations_for_revoked_trust(WorkspaceDatabase& db,
                                                                              const PellionEventAuthor& author,
                                                                              std::string_view trust_id) {
    const auto& account = author.authority.active_account_ref;
    TRY(require_unchanged_account_authority(db, author.authority));
    const auto requested = TRY(db.query_all(
        "SELECT activation_id FROM pellion_activations WHERE owner_account_ref=?1 AND trust_id=?2"
        " AND status='requested' ORDER BY requested_at ASC, activation_id ASC",
        [](const db::Statement& row) { return row.column_text(0); }, account, trust_id));
    std::vector<std::string> event_ids;
    for (const auto& activation_id : requested) {
        const auto receipt = TRY(receipt_pellion_activation(db, author, activation_id, "rejected",
                                                            std::string(kPellionRevokedActivationReason)));
        // An empty receipt adds no id, so the returned list can be shorter than the list of
        // requests.
        if (receipt) event_ids.push_back(pellion_activation_receipt_event_id(account, activation_id));
    }
    TRY(require_unchanged_account_authority(db, author.authority));
    return event_ids;
}

Result<PellionRevocationOutcome> fence_pellion_remote_turns_for_revocation(WorkspaceDatabase& db,
                                                                           const PellionEventAuthor& author,
                                                                           std::string_view trust_id,
                                                                           std::string_view now,
                                                                           PellionRemoteTurnHost* host) {
    TRY(require_unchanged_account_authority(db, author.authority));
    PellionRevocationOutcome outcome;
    if (auto fenced = fence_in_order(db, author, trust_id, now, host, outcome); !fenced) {
        // The outcome is dropped on failure, so the caller could not release these fences itself.
        // Database changes made so far are not undone here and need the caller's rollback.
        clear_fences(outcome.cancellations, host);
        return fail(fenced.error());
    }
    return outcome;
}

void release_pellion_revocation_fences(const PellionRevocationOutcome& outcome, PellionRemoteTurnHost* host) {
    clear_fences(outcome.cancellations, host);
}

Status apply_pellion_revocation_cancellations(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                              const PellionRevocationOutcome& outcome, PellionRemoteTurnHost* host,
                                              const PellionDoorbell& ring) {
    // This test comes before the loop, so a missing host is reported even when the outcome holds
    // no cancellations.
    if (!host) return fail(kPellionRuntimeUnavailableForCancellation);
    for (const auto& c : outcome.cancellations) {
        // The stop must succeed before the terminal status is written, or the record would claim
        // an end the host had not confirmed. With three turns and a failing second stop, the first
        // is confirmed while the second and third stay "cancellation_pending" for the settling
        // step.
        TRY(host->stop_turn_for_revoked_trust(c.account_ref, c.session_id, c.request_id));
        ring(TRY(commit_confirmed_pellion_cancellation(db, author, c)));
    }
    return {};
}

Result<std::string> commit_confirmed_pellion_cancellation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                          const PellionRevocationCancellation& cancellation) {
    const auto now = now_rfc3339_utc(author.clock);
    // SQLite does not nest BEGIN, so the caller must have no transaction open. IMMEDIATE takes the
    // write lock up front, and no other connection can write between the checks and the commit.
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin confirmed Pellion cancellation: " + begun.error());
    auto body = [&]() -> Result<std::string> {
        TRY(require_unchanged_account_authority(db, author.authority));
        const PellionTurnIdentity identity{cancellation.request_id, cancellation.conversation_id,
                                           cancellation.lifecycle_id};
        // The row must still be "cancellation_pending" and its authority stale. A turn that was
        // already settled gives an empty answer, which becomes the error below instead of a second
        // terminal event.
        auto ended = TRY(classify_pellion_turn_terminal_authority(db, author, identity, cancellation.model_id,
                                                                  "cancellation_pending", now));
        if (!ended) return fail("Confirmed Pellion cancellation no longer matched a fenced turn");
        TRY(require_unchanged_account_authority(db, author.authority));
        TRY(commit_pellion_step(db, "Unable to commit confirmed Pellion cancellation: "));
        return std::move(*ended);
    };
    auto result = body();
    // The result is taken first, so the body's error survives the cleanup. The rollback covers the
    // body's early returns; after a commit there is no open transaction left.
    roll_back_if_open(db);
    return result;
}

Result<bool> settle_next_pellion_cancellation_pending(WorkspaceDatabase& db, PellionRemoteTurnHost& host,
                                                      const OmbrelInstallationIdentity& identity,
                                                      const InstallationSigningKey& signing_key,
                                                      OsKeyringKeyStore& data_keys, const Clock& clock,
                                                      const PellionDoorbell& ring) {
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    const auto& account = authority->active_account_ref;
    // Fencing stamps updated_at, so the order favours the turn that has waited longest. One row is
    // taken per call, and a caller that wants the backlog cleared repeats the call until it
    // returns false.
    auto pending = TRY(db.query_optional(
        "SELECT request_id, conversation_id, orvel_session_id, lifecycle_id, model_id FROM pellion_remote_turns"
        " WHERE owner_account_ref=?1 AND state='cancellation_pending' ORDER BY updated_at ASC, request_id ASC LIMIT 1",
        [&](const db::Statement& row) {
            return PellionRevocationCancellation{account,           row.column_text(0), row.column_text(1),
                                                 row.column_text(2), row.column_text(3), row.column_optional_text(4),
                                                 true};
        },
        account));
    if (!pending) return false;
    // The fence is set again from the row, because a turn marked while no host was present has no
    // fence on the host. An error here or in the stop leaves the row pending for a later call.
    TRY(host.set_cancellation_fence(account, pending->session_id, pending->request_id));
    TRY(host.stop_turn_for_revoked_trust(account, pending->session_id, pending->request_id));
    const PellionEventAuthor author{*authority, identity, signing_key, data_keys, clock};
    ring(TRY(commit_confirmed_pellion_cancellation(db, author, *pending)));
    return true;
}

const PellionRevocationBridge& pellion_revocation_bridge() {
    // The bridge is built once, on first use, but its functions look the host up when called. A
    // host installed after that first use is therefore still found.
    static const PellionRevocationBridge bridge{
        [](WorkspaceDatabase& db, const PellionRevocationContext& c, std::string_view trust_id) {
            return with_process_author(c, [&](const PellionEventAuthor& author) {
                return reject_pellion_activations_for_revoked_trust(db, author, trust_id);
            });
        },
        [](WorkspaceDatabase& db, const PellionRevocationContext& c, std::string_view trust_id,
           std::string_view revoked_at) {
            // The shared pointer is held for the whole call, so the raw pointer passed down stays
            // valid even if the installed host is replaced meanwhile.
            const auto host = process_host();
            return with_process_author(c, [&](const PellionEventAuthor& author) {
                return fence_pellion_remote_turns_for_revocation(db, author, trust_id, revoked_at, host.get());
            });
        },
        [](WorkspaceDatabase& db, const PellionRevocationContext& c, const PellionRevocationOutcome& outcome) {
            const auto host = process_host();
            return with_process_author(c, [&](const PellionEventAuthor& author) {
                return apply_pellion_revocation_cancellations(db, author, outcome, host.get());
            });
        },
        [](const PellionRevocationOutcome& outcome) { release_pellion_revocation_fences(outcome, process_host().get()); },
        spawn_outbox_doorbell_sync,
        wake_pellion_remote_turn_coordinator};
    return bridge;
}

}  // namespace orvel
