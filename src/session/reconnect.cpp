#include "session/reconnect.h"

#include <fmt/format.h>

#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "core/ids.h"
#include "core/time.h"
#include "memory/memory_command_state.h"
#include "providers/account_bound_provider_state.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_state.h"
#include "session/sign_in/sign_in_commit.h"
#include "session/sign_out.h"
#include "session/workspace_bootstrap.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/receipts.h"
#include "workspace/workspace_ready.h"

namespace orvel {

namespace {

Receipt reconnect_receipt(const AccountState& state) {
    return Receipt{new_prefixed_id("receipt"),
                   now_rfc3339_utc(),
                   std::string(kReconnectReceiptAction),
                   state.email.value_or("Vaskerune account"),
                   "sign_in_required",
                   std::string(kReconnectReceiptProof)};
}

struct CommittedReconnect {
    std::filesystem::path root;
    ProviderState provider;
    std::optional<ProviderState> replacement;
    bool cleanup_prepared = false;
    std::size_t attention = 0;
};

// Steps up to the commit and the session deletion, under the transition lock.
Result<CommittedReconnect> reconnect_locally(MemoryCommandState& memory, QuarnCommandState& quarn,
                                             PellionRuntime& pellion) {
    auto guard = TRY(lock_account_authority_transition());
    OpenedAccountWorkspace opened = TRY(open_workspace_for_account_change());
    WorkspaceDatabase& db = opened.db;
    const LeavingAccount leaving = TRY(read_leaving_account(db));

    // Checked before the clean-up is prepared: a refusal here must leave no prepared
    // row behind, which nothing would ever settle.
    std::optional<ProviderState> replacement;
    if (leaving.provider.status == "oauth_pending") {
        const std::optional<std::int64_t>& owner = leaving.previous.account_id;
        if (!owner || *owner < 1) return fail(std::string(kReconnectPendingOwnerUnproven));
        replacement = TRY(build_disconnected_provider_state(*owner, leaving.provider.state_revision));
    }

    const std::optional<PreparedAccountSessionCleanup> prepared =
        TRY(prepare_leaving_session_cleanup(db, leaving.session, kReasonReconnectAccount));
    const Receipt receipt = reconnect_receipt(leaving.previous);

    auto local_change = [&]() -> Status {
        if (leaving.authority)
            TRY(stop_account_activity_for_authority_change(quarn, pellion, db, *leaving.authority,
                                                           /*retire_pairing_authority=*/false));
        TRY(reset_memory_command_state(memory));
        auto transaction = db::Transaction::immediate(db);
        if (!transaction) return fail("Unable to start account reconnect transaction: " + transaction.error());
        if (replacement) {
            TRY(stage_provider_cleanup(db, leaving.provider));
            TRY(write_provider_state(db, *replacement));
        }
        TRY(write_account_state(db, default_account_state()));
        TRY(sync_account_authority_from_state(db));
        if (prepared) TRY(arm_account_session_cleanup(db, *prepared));
        TRY(insert_receipt(db, receipt));
        if (auto committed = transaction->commit(); !committed)
            return fail("Unable to commit account reconnect state: " + committed.error());
        return {};
    };
    if (auto changed = local_change(); !changed)
        return fail(recover_from_failed_local_change(db, memory, leaving.previous, leaving.session, prepared,
                                                     std::move(changed).error()));

    CommittedReconnect committed{opened.root, leaving.provider, replacement, prepared.has_value(), 0};
    if (!delete_account_session_secret()) ++committed.attention;
    return committed;
}

}  // namespace

Result<WorkspaceSnapshot> reconnect_account(MemoryCommandState& memory, QuarnCommandState& quarn,
                                            PellionRuntime& pellion) {
    // A second process, or one in repair mode, must not change who is signed in.
    if (!workspace_ready.load()) return fail(std::string(kAccountCommandsDisabled));
    CommittedReconnect committed = TRY(reconnect_locally(memory, quarn, pellion));
    std::size_t attention = committed.attention;

    // A provider login under way for the old account ends with it.
    discard_pending_provider_login(committed.provider);
    std::size_t purge_failures = 0;
    if (committed.replacement) purge_failures = purge_provider_oauth_secrets(committed.root, committed.provider).size();
    attention += purge_failures;
    if (committed.cleanup_prepared && !spawn_account_session_cleanup_worker(committed.root)) ++attention;

    auto db = TRY(open_workspace_db(committed.root));
    if (committed.replacement && !record_provider_cleanup_outcome(db, committed.provider, purge_failures)) ++attention;
    WorkspaceSnapshot snapshot = TRY(read_workspace_snapshot(db, committed.root));
    if (attention > 0)
        snapshot.account.message =
            fmt::format("Account is ready to reconnect, but {} local cleanup step(s) need attention.", attention);
    TRY(write_workspace_snapshot(committed.root, snapshot));
    return snapshot;
}

}  // namespace orvel
