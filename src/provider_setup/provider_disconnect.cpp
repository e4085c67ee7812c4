/*
 * Commits the disconnected state for the signed-in account, then deletes the old setup's
 * credentials and records how that went. A first locked step stages the clean-up and commits, the
 * purge runs without the lock, and a second locked step records the outcomes and publishes the
 * snapshot. A setup held back by a pending login is cleaned up alongside the old one. Failures
 * after the commit are returned as errors, but the provider stays disconnected.
 */
#include "provider_setup/provider_disconnect.h"

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "provider_setup/pending_provider_login_cancellation.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_kept_route.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"

namespace orvel {

Result<WorkspaceSnapshot> disconnect_provider() {
    auto root = TRY(prepare_provider_workspace());
    auto expected = TRY(read_authorized_provider_state_at(root));
    const auto& old_state = expected.state;
    auto next = TRY(build_disconnected_provider_state(expected.authority.account_id, old_state.state_revision));
    // A login pending over a connection kept it for a login that may not connect: it goes too.
    // A reference that does not provably name the owner is not deleted in its name.
    auto kept_key = setup_kept_by(root, old_state);
    if (kept_key && !provider_state_credential_is_account_scoped(*kept_key)) kept_key.reset();

    const auto old_provider = trim_unicode_whitespace(old_state.provider);
    const Receipt receipt{
        new_prefixed_id("receipt"), now_rfc3339_utc(), "Disconnect ORVEL Core Provider",
        old_provider.empty() ? std::string("ORVEL Core provider") : std::string(old_provider), "not_configured",
        fmt::format("account_ref={}\n"
                    "cleared=pending transaction, callback record, callback listener, sealed token, legacy token, "
                    "provider configuration\n"
                    "preserved=workspace files, memory records, ORVEL Node records, phone data\n"
                    "raw_secrets_logged=false",
                    expected.authority.active_account_ref)};

    {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        // The state was read before this lock was taken and may have changed since; a mismatch
        // ends the call before anything is staged.
        TRY(check_provider_state_unchanged(db, expected));
        // Staged before the commit: a row that stays "pending" shows a clean-up
        // that never finished.
        TRY(stage_provider_cleanup(db, old_state));
        if (kept_key) TRY(stage_provider_cleanup(db, *kept_key));
        // setup_kept_by may read this same route row, so kept_key has to be worked out before the
        // commit drops it.
        TRY(commit_provider_state_with_receipt(db, expected, next, receipt, [&](WorkspaceDatabase& db) {
            return drop_kept_provider_route(db, expected.authority.account_id);
        }));
    }

    const auto failures = purge_provider_oauth_secrets(root, old_state);
    // Without a kept setup the list is empty and adds nothing to the total below.
    const auto kept_failures = kept_key ? clear_provider_credentials(*kept_key) : std::vector<std::string>();

    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    // The outcome is recorded for zero failures too, to settle the row staged before the commit.
    if (auto recorded = record_provider_cleanup_outcome(db, old_state, failures.size()); !recorded)
        return fail("Provider is disconnected, but cleanup proof could not be finalized: " + recorded.error());
    if (kept_key)
        if (auto recorded = record_provider_cleanup_outcome(db, *kept_key, kept_failures.size()); !recorded)
            return fail("Provider is disconnected, but cleanup proof could not be finalized: " + recorded.error());
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    // Failures of both setups are added up: one from the old and two from the kept one report 3.
    // The snapshot has been written by then.
    if (const auto failed = failures.size() + kept_failures.size(); failed != 0)
        return fail(fmt::format(
            "Provider is disconnected, but {} account-scoped credential cleanup step(s) need attention.", failed));
    return snapshot;
}

}  // namespace orvel
