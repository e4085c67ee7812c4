#include "account/session_cleanup/start_up_reconcile.h"

#include <optional>

#include "account/account_session.h"
#include "account/account_state.h"
#include "account/session_cleanup/account_session_cleanup_status.h"
#include "account/session_cleanup/cleanup_credentials.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/durable_queueing.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using Failures = std::vector<std::string>;

struct ReconcileContext {
    WorkspaceDatabase& db;
    const AccountState& state;
    // The local account session, kept up to date as reconcile restores or deletes it.
    std::optional<AccountSessionSecret> local;
    Failures failures;

    void add(std::string_view text) { failures.emplace_back(text); }
};

// The session the row names, from its backup or else from a local session that
// derives its reference; nothing (with the failure added) when neither will do.
std::optional<AccountSessionSecret> establish_session(ReconcileContext& context,
                                                      const PreparedAccountSessionCleanup& row,
                                                      const std::optional<AccountSessionSecret>& backup,
                                                      bool repair_backup) {
    if (backup) {
        if (backup->account_id != row.owner_account_id || !session_derives_cleanup_ref(*backup, row.cleanup_ref)) {
            context.add("account_session_cleanup_reconcile_backup_mismatch");
            return std::nullopt;
        }
        return backup;
    }
    if (!context.local || !session_derives_cleanup_ref(*context.local, row.cleanup_ref)) {
        context.add("account_session_cleanup_reconcile_backup_missing");
        return std::nullopt;
    }
    if (repair_backup && !store_account_session_cleanup_backup(row.cleanup_ref, *context.local)) {
        context.add("account_session_cleanup_reconcile_backup_repair_failed");
        return std::nullopt;
    }
    return context.local;
}

// A local session stored by the interrupted transition, which must be revoked too.
bool queue_displaced_local_session(ReconcileContext& context, const PreparedAccountSessionCleanup& row) {
    if (!context.local || session_derives_cleanup_ref(*context.local, row.cleanup_ref)) return true;
    if (!stage_and_queue_displaced_account_session(context.db, *context.local)) {
        context.add("account_session_cleanup_reconcile_displaced_queue_failed");
        return false;
    }
    return true;
}

// The superseding sign-in went ahead: the superseded session is revoked.
void arm_superseded(ReconcileContext& context, const PreparedAccountSessionCleanup& row,
                    const std::optional<AccountSessionSecret>& backup) {
    if (!establish_session(context, row, backup, true)) return;
    if (!queue_displaced_local_session(context, row)) return;
    if (!arm_account_session_cleanup(context.db, row)) {
        context.add("account_session_cleanup_reconcile_arm_failed");
        return;
    }
    if (context.local) {
        if (!delete_account_session_secret()) {
            context.add("account_session_cleanup_reconcile_signed_out_session_delete_failed");
            return;
        }
        context.local.reset();
    }
}

// The transition did not take effect: the backed-up session is the local one again.
void restore_and_cancel(ReconcileContext& context, const PreparedAccountSessionCleanup& row,
                        const std::optional<AccountSessionSecret>& backup) {
    if (auto checked = validate_account_session_cleanup_ref(row.owner_account_id, row.cleanup_ref); !checked) {
        context.add(checked.error());
        return;
    }
    if (auto checked = validate_account_session_cleanup_reason(row.reason); !checked) {
        context.add(checked.error());
        return;
    }
    // A reconnect that never committed left its owner signed in, like a sign-out.
    const bool owner_signed_in = (row.reason == kReasonSignOut || row.reason == kReasonSupersededSession ||
                                  row.reason == kReasonReconnectAccount) &&
                                 context.state.signed_in && context.state.account_id &&
                                 *context.state.account_id == row.owner_account_id;
    if (!owner_signed_in) {
        context.add("account_session_cleanup_reconcile_authority_changed");
        return;
    }
    auto session = establish_session(context, row, backup, false);
    if (!session) return;
    if (!queue_displaced_local_session(context, row)) return;
    if (!store_account_session_secret(*session)) {
        context.add("account_session_cleanup_reconcile_session_restore_failed");
        return;
    }
    context.local = *session;
    if (!cancel_account_session_cleanup(context.db, row)) context.add("account_session_cleanup_reconcile_cancel_failed");
}

void reconcile_row(ReconcileContext& context, const PreparedAccountSessionCleanup& row) {
    if (!validate_account_session_cleanup_ref(row.owner_account_id, row.cleanup_ref) ||
        !validate_account_session_cleanup_reason(row.reason)) {
        context.add("account_session_cleanup_reconcile_identity_invalid");
        return;
    }
    auto backup = load_account_session_cleanup_backup(row.cleanup_ref);
    if (!backup) {
        context.add("account_session_cleanup_backup_load_failed");
        return;
    }
    if (row.reason == kReasonSupersededSession && !context.state.signed_in)
        arm_superseded(context, row, *backup);
    else
        restore_and_cancel(context, row, *backup);
}

// Signed out, yet a local session whose revocation is already armed survived.
void delete_signed_out_session(ReconcileContext& context) {
    if (context.state.signed_in || !context.local) return;
    auto cleanup_ref = derive_account_session_cleanup_ref(context.local->account_id, context.local->access_token);
    if (!cleanup_ref) return;
    auto armed = context.db.query_scalar<std::int64_t>(
        "SELECT count(*) FROM account_session_cleanup_status "
        "WHERE owner_account_id = ?1 AND cleanup_ref = ?2 AND status != 'prepared'",
        context.local->account_id, *cleanup_ref);
    if (!armed || *armed == 0) return;
    if (!delete_account_session_secret()) {
        context.add("account_session_cleanup_reconcile_signed_out_session_delete_failed");
        return;
    }
    context.local.reset();
}

}  // namespace

std::vector<std::string> reconcile_account_session_cleanup(const std::filesystem::path& root) {
    auto db = open_workspace_db(root);
    if (!db) return {"account_session_cleanup_reconcile_database_unavailable"};
    return reconcile_account_session_cleanup(*db);
}

std::vector<std::string> reconcile_account_session_cleanup(WorkspaceDatabase& db) {
    auto state = read_account_state(db);
    if (!state) return {"account_session_cleanup_reconcile_authority_failed"};
    auto local = load_account_session_secret_if_present();
    if (!local) return {"account_session_cleanup_reconcile_session_load_failed"};

    ReconcileContext context{db, *state, std::move(*local), {}};
    std::optional<std::string> cursor;
    while (true) {
        auto batch = db.query_all(
            "SELECT owner_account_id, cleanup_ref, reason FROM account_session_cleanup_status "
            "WHERE status = 'prepared' AND (?1 IS NULL OR cleanup_ref > ?1) ORDER BY cleanup_ref ASC LIMIT 8",
            [](const db::Statement& row) {
                return PreparedAccountSessionCleanup{row.column_text(1), row.column_text(2), row.column_int64(0)};
            },
            cursor);
        if (!batch) {
            context.add("account_session_cleanup_reconcile_query_failed");
            break;
        }
        if (batch->empty()) break;
        for (const auto& row : *batch) reconcile_row(context, row);
        cursor = batch->back().cleanup_ref;
    }
    delete_signed_out_session(context);
    return std::move(context.failures);
}

}  // namespace orvel
