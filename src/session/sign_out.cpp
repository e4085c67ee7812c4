#include "session/sign_out.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "core/text.h"
#include "memory/memory_command_state.h"
#include "ombrel/pairing/pairing_authority.h"
#include "pellion/pellion_runtime.h"
#include "providers/account_bound_provider_state.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_error_text.h"
#include "quarn/quarn_command_state.h"
#include "session/local_account_restore.h"
#include "session/workspace_bootstrap.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"
#include "workspace/workspace_ready.h"

namespace orvel {

namespace {

// Store and database texts never carry a token; this keeps it so whatever they say.
std::string without_session_tokens(std::string text, const std::optional<AccountSessionSecret>& session) {
    if (!session) return text;
    return remove_known_secrets(std::move(text), {session->access_token, session->refresh_token});
}

// What the first locked phase leaves for the second.
struct CommittedSignOut {
    std::filesystem::path root;
    ProviderState provider;
    bool cleanup_prepared = false;
    std::vector<std::string> attention;
};

// Steps before the commit and the commit itself, under the transition lock.
Result<CommittedSignOut> sign_out_locally(MemoryCommandState& memory, QuarnCommandState& quarn,
                                          PellionRuntime& pellion) {
    auto guard = TRY(lock_account_authority_transition());
    OpenedAccountWorkspace opened = TRY(open_workspace_for_account_change());
    WorkspaceDatabase& db = opened.db;
    const LeavingAccount leaving = TRY(read_leaving_account(db));

    const std::optional<PreparedAccountSessionCleanup> prepared =
        TRY(prepare_leaving_session_cleanup(db, leaving.session, kReasonSignOut));

    auto local_change = [&]() -> Status {
        if (leaving.authority)
            TRY(stop_account_activity_for_authority_change(quarn, pellion, db, *leaving.authority,
                                                           /*retire_pairing_authority=*/true));
        TRY(reset_memory_command_state(memory));
        auto transaction = db::Transaction::immediate(db);
        if (!transaction) return fail("Unable to start account sign-out transaction: " + transaction.error());
        TRY(write_account_state(db, default_account_state()));
        TRY(sync_account_authority_from_state(db));
        // With nobody signed in there is no provider of an account to clear: a
        // sign-out then only takes down what the workspace's entry still holds.
        const bool has_owner = leaving.provider.owner_account_id && *leaving.provider.owner_account_id > 0;
        if (!has_owner && leaving.authority) return fail(std::string(kSignOutProviderWithoutOwner));
        if (has_owner) {
            TRY(stage_provider_cleanup(db, leaving.provider));
            if (auto deleted = db.run("DELETE FROM provider_state WHERE owner_account_id = ?1 AND id = 'default'",
                                      *leaving.provider.owner_account_id);
                !deleted)
                return fail("Unable to isolate signed-out provider state: " + deleted.error());
        }
        if (prepared) TRY(arm_account_session_cleanup(db, *prepared));
        if (auto committed = transaction->commit(); !committed)
            return fail("Unable to commit account sign-out state: " + committed.error());
        return {};
    };
    if (auto changed = local_change(); !changed)
        return fail(recover_from_failed_local_change(db, memory, leaving.previous, leaving.session, prepared,
                                                     std::move(changed).error()));

    CommittedSignOut committed{opened.root, leaving.provider, prepared.has_value(), {}};
    if (auto deleted = delete_account_session_secret(); !deleted)
        committed.attention.push_back(without_session_tokens(std::move(deleted).error(), leaving.session));
    return committed;
}

}  // namespace

Result<OpenedAccountWorkspace> open_workspace_for_account_change() {
    auto root = TRY(resolve_workspace_root());
    (void)initialize_workspace(root);
    root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    return OpenedAccountWorkspace{std::move(root), std::move(db)};
}

Result<LeavingAccount> read_leaving_account(WorkspaceDatabase& db) {
    LeavingAccount leaving;
    leaving.previous = TRY(read_account_state(db));
    leaving.session = TRY(load_account_session_for_local_sign_out(leaving.previous));
    // A signed-in state without its durable id names no authority to stop and no
    // provider of its own; it leaves all the same, as its sign-in refusal says.
    if (leaving.previous.signed_in && (!leaving.previous.account_id || *leaving.previous.account_id <= 0)) {
        leaving.provider = default_provider_state();
        return leaving;
    }
    leaving.authority = TRY(read_current_account_authority(db));
    leaving.provider = TRY(read_account_bound_provider_state(db));
    return leaving;
}

Result<std::optional<PreparedAccountSessionCleanup>> prepare_leaving_session_cleanup(
    WorkspaceDatabase& db, const std::optional<AccountSessionSecret>& session, std::string_view reason) {
    if (!session || !is_revocable_account_session(*session)) return std::nullopt;
    return TRY(prepare_account_session_cleanup(db, *session, reason));
}

bool is_revocable_account_session(const AccountSessionSecret& session) {
    return session.account_id > 0 && !trim_unicode_whitespace(session.access_token).empty();
}

Result<std::optional<AccountSessionSecret>> load_account_session_for_local_sign_out(const AccountState& state) {
    if (!state.signed_in) return check_existing_account_session_for_sign_in(state);
    // A sign-in refuses a signed-in state whose session is missing, of another
    // account or without a durable id, and tells the user to sign out: so the
    // sign-out takes that state down. The entry is this workspace's alone, so
    // whatever session stands in it leaves with it and is revoked.
    return load_account_session_secret_if_present();
}

Status stop_account_activity_for_authority_change(QuarnCommandState& quarn, PellionRuntime& pellion,
                                                  WorkspaceDatabase& db, const AccountAuthority& authority,
                                                  bool retire_pairing_authority) {
    TRY(stop_pellion_for_account_authority_change(pellion, authority.active_account_ref));
    TRY(cancel_active_quarn_runs_for_authority_change(quarn, authority));
    if (retire_pairing_authority) TRY(retire_ombrel_pairing_authority(db, authority));
    return {};
}

std::string recover_from_failed_local_change(WorkspaceDatabase& db, MemoryCommandState& memory,
                                             const AccountState& previous_state,
                                             const std::optional<AccountSessionSecret>& previous_session,
                                             const std::optional<PreparedAccountSessionCleanup>& prepared,
                                             std::string error) {
    auto failures = restore_local_account_after_failed_change(memory, previous_state, previous_session);
    // A clean-up is cancelled only once the session it would revoke is back in place;
    // otherwise it stays prepared for the start-up reconcile.
    if (failures.empty() && prepared) {
        if (auto cancelled = cancel_account_session_cleanup(db, *prepared); !cancelled)
            failures.push_back(std::move(cancelled).error());
    }
    if (!failures.empty())
        error = fmt::format("{} Previous local account authority restoration failed in {} step(s).", error,
                            failures.size());
    return without_session_tokens(std::move(error), previous_session);
}

Result<WorkspaceSnapshot> sign_out_account(MemoryCommandState& memory, QuarnCommandState& quarn,
                                           PellionRuntime& pellion) {
    // A second process, or one in repair mode, must not change who is signed in.
    if (!workspace_ready.load()) return fail(std::string(kAccountCommandsDisabled));
    CommittedSignOut committed = TRY(sign_out_locally(memory, quarn, pellion));
    std::vector<std::string>& attention = committed.attention;

    // The lock is free here: the revocation and the credential deletions take their time.
    if (committed.cleanup_prepared) {
        if (auto spawned = spawn_account_session_cleanup_worker(committed.root); !spawned)
            attention.push_back(std::move(spawned).error());
    }
    std::vector<std::string> provider_failures = clear_provider_credentials(committed.provider);

    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(committed.root));
    if (auto recorded = record_provider_cleanup_outcome(db, committed.provider, provider_failures.size()); !recorded)
        attention.push_back(std::move(recorded).error());
    for (auto& failure : provider_failures) attention.push_back(std::move(failure));

    // A sign-in may have completed while the lock was free.
    if (TRY(read_current_account_authority(db))) return fail(std::string(kSignOutAuthorityChanged));
    WorkspaceSnapshot snapshot = TRY(read_workspace_snapshot(db, committed.root));
    if (!attention.empty())
        snapshot.account.message = fmt::format("{}{}", kSignOutAttentionPrefix, fmt::join(attention, "; "));
    (void)write_workspace_snapshot(committed.root, snapshot);
    return snapshot;
}

}  // namespace orvel
