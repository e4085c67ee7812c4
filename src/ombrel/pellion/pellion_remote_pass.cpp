#include "ombrel/pellion/pellion_remote_pass.h"

#include "core/json_text_reader.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_activation_receipts.h"
#include "ombrel/pellion/pellion_bridge_ids.h"
#include "ombrel/pellion/pellion_bridge_tables.h"
#include "ombrel/pellion/pellion_remote_claim.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/pellion/pellion_revocation.h"
#include "ombrel/pellion/pellion_terminal_export.h"

namespace orvel {
namespace {

constexpr int kPassIterations = 8;

Result<AccountAuthority> signed_in_authority(WorkspaceDatabase& db) {
    auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    return *authority;
}

PellionEventAuthor author_for(const PellionPassContext& context, const AccountAuthority& authority) {
    return PellionEventAuthor{authority, context.identity, context.signing_key, context.data_keys, context.clock};
}

Result<bool> queued_turn_exists(WorkspaceDatabase& db) {
    const auto authority = TRY(signed_in_authority(db));
    return TRY(read_next_queued_pellion_remote_turn(db, authority.active_account_ref)).has_value();
}

// The launch, with no connection open: the runtime host's locks are never held
// together with a database transaction of the pass.
Result<bool> launch(const PellionPassContext& context, std::optional<WorkspaceDatabase>& db,
                    const AccountAuthority& authority, const PellionClaimedTurn& claimed) {
    db.reset();
    auto submitted = context.host.submit_remote_turn(claimed.head.orvel_session_id, claimed.instruction,
                                                     claimed.head.request_id, claimed.seat);
    if (submitted && *submitted == "started") {
        note_pellion_remote_turn_launched(claimed.head.request_id);
        return false;
    }
    const std::string message =
        submitted ? "Pellion returned unexpected submission state " + *submitted : submitted.error();
    db.emplace(TRY(context.open_database()));
    const auto author = author_for(context, authority);
    TRY(block_pellion_remote_turn_after_launch_failure(*db, author, claimed, message, context.ring));
    return queued_turn_exists(*db);
}

}  // namespace

Result<bool> reject_next_stale_pellion_activation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                  const PellionDoorbell& ring) {
    const auto& authority = author.authority;
    const auto now = now_rfc3339_utc(author.clock);
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin stale Pellion activation cleanup: " + begun.error());
    std::optional<std::string> rung;
    auto body = [&]() -> Result<bool> {
        TRY(require_unchanged_account_authority(db, authority));
        const auto stale = TRY(db.query_optional(
            "SELECT activation.activation_id FROM pellion_activations activation"
            " WHERE activation.owner_account_ref=?1 AND activation.status='requested'"
            " AND (activation.account_generation<>?2"
            "  OR NOT EXISTS (SELECT 1 FROM pellion_thread_bindings binding"
            "   WHERE binding.owner_account_ref=activation.owner_account_ref"
            "    AND binding.conversation_id=activation.conversation_id AND binding.archived=0"
            "    AND binding.orvel_session_id IS NOT NULL"
            "    AND binding.trusted_session_id=activation.trusted_session_id AND binding.trust_id=activation.trust_id"
            "    AND binding.trust_revision=activation.trust_revision"
            "    AND binding.account_generation=activation.account_generation)"
            "  OR NOT EXISTS (SELECT 1 FROM ombrel_device_sessions session"
            "   JOIN ombrel_trusted_devices trusted"
            "    ON trusted.owner_account_ref=session.owner_account_ref AND trusted.trust_id=session.trust_id"
            "   WHERE session.owner_account_ref=activation.owner_account_ref"
            "    AND session.session_id=activation.trusted_session_id AND session.trust_id=activation.trust_id"
            "    AND session.revoked_at IS NULL AND julianday(session.expires_at)>julianday(?3)"
            "    AND trusted.device_id=activation.source_device_id"
            "    AND trusted.trust_revision=activation.trust_revision"
            "    AND trusted.state='trusted' AND trusted.revoked_at IS NULL))"
            " ORDER BY activation.requested_at ASC, activation.activation_id ASC LIMIT 1",
            [](const db::Statement& row) { return row.column_text(0); }, authority.active_account_ref,
            authority.authority_revision, now));
        if (!stale) {
            TRY(commit_pellion_step(db, "Unable to release stale activation scan: "));
            return false;
        }
        const auto receipt = TRY(receipt_pellion_activation(db, author, *stale, "rejected",
                                                            std::string(kPellionStaleActivationReason)));
        TRY(require_unchanged_account_authority(db, authority));
        TRY(commit_pellion_step(db, "Unable to commit stale activation rejection: "));
        if (receipt) rung = pellion_activation_receipt_event_id(authority.active_account_ref, *stale);
        return true;
    };
    auto did = body();
    roll_back_if_open(db);
    if (did && rung) ring(std::move(*rung));
    return did;
}

Result<bool> receipt_next_current_pellion_activation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                     const PellionDoorbell& ring) {
    const auto& authority = author.authority;
    const auto now = now_rfc3339_utc(author.clock);
    const auto current = TRY(db.query_optional(
        "SELECT activation.activation_id FROM pellion_activations activation"
        " JOIN pellion_thread_bindings binding ON binding.owner_account_ref=activation.owner_account_ref"
        "  AND binding.conversation_id=activation.conversation_id"
        " JOIN ombrel_device_sessions session ON session.owner_account_ref=activation.owner_account_ref"
        "  AND session.session_id=activation.trusted_session_id AND session.trust_id=activation.trust_id"
        " JOIN ombrel_trusted_devices trusted ON trusted.owner_account_ref=session.owner_account_ref"
        "  AND trusted.trust_id=session.trust_id"
        " WHERE activation.owner_account_ref=?1 AND activation.status='requested'"
        " AND activation.account_generation=?2"
        " AND binding.archived=0 AND binding.orvel_session_id IS NOT NULL"
        " AND binding.trusted_session_id=activation.trusted_session_id AND binding.trust_id=activation.trust_id"
        " AND binding.trust_revision=activation.trust_revision"
        " AND binding.account_generation=activation.account_generation"
        " AND session.revoked_at IS NULL AND julianday(session.expires_at)>julianday(?3)"
        " AND trusted.device_id=activation.source_device_id AND trusted.trust_revision=activation.trust_revision"
        " AND trusted.state='trusted' AND trusted.revoked_at IS NULL"
        " ORDER BY activation.requested_at ASC, activation.activation_id ASC LIMIT 1",
        [](const db::Statement& row) { return row.column_text(0); }, authority.active_account_ref,
        authority.authority_revision, now));
    if (!current) return false;
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin Pellion activation receipt: " + begun.error());
    auto body = [&]() -> Status {
        auto receipt = receipt_pellion_activation(db, author, *current, "accepted", std::nullopt);
        // A legacy row without its sealed identity can never be accepted; rejecting
        // it (without an event) keeps it from stopping every later step.
        if (!receipt && receipt.error() == "Pellion activation identity requires protected migration repair") {
            TRY(receipt_pellion_activation(db, author, *current, "rejected", std::nullopt));
            TRY(require_unchanged_account_authority(db, authority));
            return commit_pellion_step(db, "Unable to commit Pellion activation receipt: ");
        }
        if (!receipt) return fail(receipt.error());
        if (!*receipt) return fail("Pellion accepted activation receipt was not materialized");
        TRY(require_unchanged_account_authority(db, authority));
        TRY(commit_pellion_step(db, "Unable to commit Pellion activation receipt: "));
        ring(pellion_activation_receipt_event_id(authority.active_account_ref, *current));
        return {};
    };
    auto done = body();
    roll_back_if_open(db);
    TRY(done);
    return true;
}

Result<bool> export_next_stored_pellion_terminal(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                 const PellionDoorbell& ring) {
    const auto& account = author.authority.active_account_ref;
    struct Stored {
        std::string request_id;
        std::int64_t request_revision;
        std::string source_device_id;
        std::string sealed;
        std::string conversation_id;
        std::string lifecycle_id;
        std::optional<std::string> model_id;
    };
    const auto row = TRY(db.query_optional(
        "SELECT request_id, request_revision, source_device_id, protected_terminal_json, conversation_id,"
        " lifecycle_id, model_id FROM pellion_remote_turns"
        " WHERE owner_account_ref=?1 AND state='running' AND protected_terminal_json IS NOT NULL"
        " AND final_message_id IS NULL ORDER BY terminal_at ASC, request_id ASC LIMIT 1",
        [](const db::Statement& r) {
            return Stored{r.column_text(0), r.column_int64(1), r.column_text(2), r.column_text(3),
                          r.column_text(4), r.column_text(5), r.column_optional_text(6)};
        },
        account));
    if (!row) return false;
    auto exported = [&]() -> Status {
        const auto plaintext = TRY(open_protected_continuity_field(
            author.data_keys, db,
            pellion_remote_terminal_binding(account, row->request_id, row->request_revision, row->source_device_id),
            row->sealed));
        const auto terminal = TRY(PersistedPellionTerminal_deserialize(plaintext));
        return export_pellion_remote_terminal(db, author, terminal, ring);
    }();
    if (exported) return true;
    if (is_transient_pellion_failure(db, exported.error())) return fail(exported.error());
    // The stored terminal can never be exported (its seat changed, it does not
    // open or read, its request stream is gone): the turn ends blocked so the
    // next pass does not meet it again.
    TRY(end_pellion_turn_for_row_fault(db, author, {row->request_id, row->conversation_id, row->lifecycle_id},
                                       row->model_id, "running", exported.error(), ring));
    return true;
}

Result<bool> run_pellion_remote_turn_pass(const PellionPassContext& context) {
    std::optional<WorkspaceDatabase> db;
    db.emplace(TRY(context.open_database()));
    // Signed out is a normal state, not a failure to retry: the pass has no
    // account to work for and sign-in wakes the coordinator again.
    if (!TRY(read_current_account_authority(*db))) return false;
    int busy = 0;
    for (int iteration = 0; iteration < kPassIterations;) {
        const bool settled = TRY(settle_next_pellion_cancellation_pending(*db, context.host, context.identity,
                                                                          context.signing_key, context.data_keys,
                                                                          context.clock, context.ring));
        ++iteration;
        if (settled) {
            ++busy;
            continue;
        }
        {
            const auto authority = TRY(signed_in_authority(*db));
            const auto author = author_for(context, authority);
            if (TRY(reject_next_stale_pellion_activation(*db, author, context.ring))) {
                ++busy;
                continue;
            }
        }
        {
            const auto authority = TRY(signed_in_authority(*db));
            const auto author = author_for(context, authority);
            if (TRY(receipt_next_current_pellion_activation(*db, author, context.ring))) {
                ++busy;
                continue;
            }
        }
        {
            const auto authority = TRY(signed_in_authority(*db));
            const auto author = author_for(context, authority);
            if (TRY(export_next_stored_pellion_terminal(*db, author, context.ring))) {
                ++busy;
                continue;
            }
        }
        const auto authority = TRY(signed_in_authority(*db));
        const auto author = author_for(context, authority);
        auto step = TRY(run_pellion_head_turn_step(*db, author, context.host, context.ring));
        if (step.outcome == PellionHeadOutcome::claimed) return launch(context, db, authority, *step.claimed);
        if (!TRY(queued_turn_exists(*db))) break;
    }
    const bool queued = TRY(queued_turn_exists(*db));
    return busy == kPassIterations || queued;
}

}  // namespace orvel
