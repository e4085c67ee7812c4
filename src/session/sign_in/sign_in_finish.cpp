/*
 * Brings the workspace up under an account whose sign-in has committed and returns its snapshot.
 * finish_account_sign_in holds the transition lock for a short recapture at the start and again
 * for publishing at the end; the follow-up work between them runs without it. Failed legacy claims
 * and Pellion recovery join the caller's warnings in one message, while a failed lock, database
 * open, authority check or snapshot read ends the call with an error.
 */
#include "session/sign_in/sign_in_finish.h"

#include <vector>

#include "account/memory_authorization.h"
#include "memory/memory_command_state.h"
#include "ombrel/continuity_bridges.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "quarn/quarn_command_state.h"
#include "snapshot/staged_workspace_snapshot.h"
#include "snapshot/workspace_snapshot_reader.h"

namespace orvel {
namespace {

// The separator depends on the output so far: "a" and "b" with "; " give "a; b", while a leading
// empty text adds none.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

}  // namespace

Result<WorkspaceSnapshot> finish_account_sign_in(const std::filesystem::path& root,
                                                 const CapturedAccountAuthority& captured,
                                                 const SignInWarnings& warnings, const SignInStates& states) {
    AccountAuthority authority;
    CapturedAccountAuthority recaptured;
    {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        TRY(ensure_account_authority_unchanged(db, captured));
        // Captured under the same lock as the check above; the last check compares with this
        // value.
        recaptured = TRY(capture_account_authority(db));
        // An unchanged capture may still hold no authority, so this is tested separately.
        if (!recaptured.authority) return fail(std::string(kAccountAuthorityRequired));
        authority = *recaptured.authority;
    }

    auto db = TRY(open_workspace_db(root));
    std::vector<std::string> notes;
    if (warnings.previous_server_session)
        notes.push_back("Previous server session cleanup requires attention: " + *warnings.previous_server_session);
    if (warnings.committed_escrow)
        notes.push_back("Committed sign-in escrow cleanup requires attention: " + *warnings.committed_escrow);
    if (warnings.users_list)
        notes.push_back("This user could not be recorded in the Users list: " + *warnings.users_list);
    auto note = [&notes](const Status& status, std::string prefix = {}) {
        if (!status) notes.push_back(std::move(prefix) + status.error());
    };
    // A refusal skips both legacy claims and the Quarn store, leaving one note instead of three.
    if (auto authorized = require_memory_authorization(authority.active_account_ref); !authorized) {
        note(authorized);
    } else {
        note(claim_legacy_memory_for_account(states.memory, authority.active_account_ref));
        note(claim_ombrel_legacy_user_data(db, authority));
        note(open_quarn_store_for_session(states.quarn, authority));
    }
    note(repair_pellion_remote_turns_at_startup(db, states.pellion), "Pellion remote-turn recovery remains pending: ");
    wake_pellion_remote_turn_coordinator();

    WorkspaceSnapshot snapshot = TRY(read_workspace_snapshot(db, root));
    // The snapshot was read without the lock, so it may already show another account or a
    // sign-out.
    if (!snapshot.account.account_id || *snapshot.account.account_id != authority.account_id ||
        !snapshot.account.signed_in)
        return fail(std::string(kPostSignInStateChanged));
    db = WorkspaceDatabase();

    // Only the answer and its files carry the warnings; the account_state row keeps its message.
    if (!notes.empty()) snapshot.account.message += std::string(kLegacyDataPendingRepair) + join(notes, "; ");

    std::optional<StagedWorkspaceSnapshot> staged;
    // A failed staging is no error here: staged stays empty and is passed on that way. Staging
    // before the lock keeps this work out of it.
    if (auto made = stage_workspace_snapshot(root, snapshot)) staged = std::move(*made);

    auto guard = TRY(lock_account_authority_transition());
    auto final_db = TRY(open_workspace_db(root));
    // The guard lives until the function returns, so the lock covers both this check and the
    // publishing.
    TRY(ensure_account_authority_unchanged(final_db, recaptured));
    return commit_staged_workspace_snapshot(std::move(snapshot), std::move(staged));
}

}  // namespace orvel
