/*
 * Switches this computer to a newly signed-in account. commit_account_sign_in stops what a
 * different previous account has running, replaces the memory state and the stored session, and
 * ends in commit_account_sign_in_state, which writes the rows in one transaction. The stored
 * session and the memory session lie outside that transaction, so a rollback does not bring them
 * back. The pre-flight is compared with the database inside it, so a change made while the request
 * ran stops the commit.
 */
#include "session/sign_in/sign_in_commit.h"

#include "account/session_cleanup/crash_points.h"
#include "memory/memory_command_state.h"
#include "ombrel/pairing/pairing_authority.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "pellion/pellion_runtime.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/provider_credential_ref.h"
#include "quarn/quarn_command_state.h"

namespace orvel {

Status ensure_provider_state_unchanged(WorkspaceDatabase& db, const SignInPreflight& preflight) {
    TRY(ensure_account_authority_unchanged(db, preflight.captured));
    // With nobody signed in at the pre-flight there is no account id to read a provider state for,
    // so the authority check alone decides.
    if (!preflight.captured.authority) return {};
    auto stored = TRY(read_provider_state(db, preflight.captured.authority->account_id));
    // A captured revision of 4 against a stored 5 ends the sign-in.
    if (stored.state_revision != preflight.provider_state.state_revision)
        return fail(std::string(kSignInProviderStateChanged));
    return {};
}

std::optional<AccountSessionSecret> find_superseded_session(const std::optional<AccountSessionSecret>& existing,
                                                            const AccountSessionSecret& session) {
    // One access token is one server session: signing in to it again replaces nothing.
    if (existing && existing->access_token != session.access_token) return existing;
    // Covers both no earlier session and the same access token.
    return std::nullopt;
}

void discard_pending_provider_login(const ProviderState& state) {
    if (state.status != "oauth_pending" || !state.owner_account_id || *state.owner_account_id < 1 ||
        !state.credential_ref)
        return;
    // The reference must belong to this provider and owner before its tail is used to discard
    // anything.
    if (!is_account_scoped_credential_ref(*state.credential_ref, state.provider, *state.owner_account_id)) return;
    const std::string& reference = *state.credential_ref;
    // Passes the part after the last colon: "a:b:c" gives "c". Without a colon, npos + 1 wraps to
    // 0 and the whole reference is passed.
    discard_pending_provider_oauth(state.provider, *state.owner_account_id,
                                   std::string_view(reference).substr(reference.rfind(':') + 1));
}

Result<CapturedAccountAuthority> commit_account_sign_in_state(
    WorkspaceDatabase& db, const SignInPreflight& preflight, const AccountState& state, const Receipt& receipt,
    const std::optional<PreparedAccountSessionCleanup>& prepared) {
    // Immediate: the checks below read, then write; a deferred transaction would fail
    // at once, without waiting, when another connection committed in between.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to start account sign-in transaction: " + transaction.error());
    TRY(ensure_provider_state_unchanged(db, preflight));
    TRY(write_account_state(db, state));
    // Reads the account state from the database, so the write above has to come first.
    const std::int64_t revision = TRY(sync_account_authority_from_state(db));
    // Every sign-in leaves a revision other than the captured one, so any capture
    // taken before it is seen as stale.
    if (revision == preflight.captured.durable_revision) TRY(advance_account_authority_revision(db));
    TRY(ensure_ombrel_sync_defaults(db));
    // Armed in the same transaction as the switch, so the clean-up is not armed if the commit
    // fails.
    if (prepared) TRY(arm_account_session_cleanup(db, *prepared));
    TRY(insert_receipt(db, receipt));
    // Taken after the revision steps and before the commit, so the result describes this sign-in
    // and not a later writer's.
    auto captured = TRY(capture_account_authority(db));
    crash_point("sign_in_before_commit");
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit account sign-in state: " + committed.error());
    return captured;
}

Result<CapturedAccountAuthority> commit_account_sign_in(WorkspaceDatabase& db, const SignInPreflight& preflight,
                                                        const AccountSessionSecret& session, const AccountState& state,
                                                        const Receipt& receipt,
                                                        const std::optional<PreparedAccountSessionCleanup>& prepared,
                                                        const SignInStates& states) {
    const auto& previous = preflight.captured.authority;
    // Signing in again to the same account (7 to 7) skips this block; 7 to 9 runs it.
    if (previous && previous->account_id != session.account_id) {
        TRY(stop_pellion_for_account_authority_change(states.pellion, previous->active_account_ref));
        TRY(cancel_active_quarn_runs_for_authority_change(states.quarn, *previous));
        TRY(retire_ombrel_pairing_authority(db, *previous));
    }
    TRY(reset_memory_command_state(states.memory));
    // From here the stored session is the new one while the database still names the previous
    // account, until the commit at the end.
    TRY(store_account_session_secret(session));
    crash_point("sign_in_after_local_session_stored");
    TRY(switch_memory_account_session(states.memory, session.account_id));
    return commit_account_sign_in_state(db, preflight, state, receipt, prepared);
}

}  // namespace orvel
