/*
 * Brings a stored login state into line with what can still be read of its token or pending
 * record, and puts the outcome in the snapshot. The state is read under the account lock, then its
 * status decides: a stored token is checked, a pending login is reloaded, and other states pass
 * through with their stored error. A state that changes is committed with a receipt. The refresh
 * runs this recovery first, then lays its result over a newly read snapshot.
 */
#include "provider_setup/provider_login_recovery.h"

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/time.h"
#include "provider_setup/provider_oauth_completion.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_connection_utilities.h"
#include "providers/provider_login_helpers.h"
#include "providers/provider_state.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

Receipt recovery_receipt(const AccountBoundProviderState& bound, std::string_view result, std::string_view reason) {
    return Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Recover Provider OAuth Runtime",
                   bound.state.provider, std::string(result),
                   fmt::format("account_ref={}\nreason={}\nraw_secrets_logged=false",
                               bound.authority.active_account_ref, reason)};
}

// Takes the account lock itself, so it serves the branches that do not hold it. The branch for a
// recovered login already has the lock and commits directly.
Status commit_recovery(WorkspaceDatabase& db, const AccountBoundProviderState& bound, const ProviderState& next,
                       std::string_view result, std::string_view reason) {
    auto guard = TRY(lock_account_authority_transition());
    TRY(commit_provider_state_with_receipt(db, bound, next, recovery_receipt(bound, result, reason)));
    return {};
}

}  // namespace

Result<ProviderLoginRecovery> recover_provider_login_state(WorkspaceDatabase& db) {
    // The lambda limits the guard's life: the lock is released once the state is read, and the
    // token and record checks run without it. No current authority gives an empty optional, which
    // ends the recovery with an empty result.
    auto bound = TRY([&]() -> Result<std::optional<AccountBoundProviderState>> {
        auto guard = TRY(lock_account_authority_transition());
        auto authority = TRY(read_current_account_authority(db));
        if (!authority) return std::nullopt;
        return TRY(read_authorized_provider_state(db));
    }());
    if (!bound) return ProviderLoginRecovery{};
    const auto& state = bound->state;

    if (state.method == "oauth" && (state.status == "stored_unverified" || state.status == "oauth_connected")) {
        auto readable = check_connected_oauth_token_readable(state);
        if (readable) return ProviderLoginRecovery{};
        auto message = "Stored OAuth token is unavailable or unreadable: " + readable.error();
        TRY(commit_recovery(db, *bound, mark_provider_oauth_error(state, message, false), "oauth_error",
                            "stored_token_unavailable"));
        return ProviderLoginRecovery{std::nullopt, message, false};
    }

    if (state.status == "oauth_pending") {
        auto root = TRY(resolve_workspace_root());
        auto pending = recover_pending_provider_oauth(root, state, now_epoch_millis());
        if (pending) {
            // The expiry is capped while still unsigned, because a value above the signed 64-bit
            // maximum would turn negative in the cast.
            const auto expiry = static_cast<std::int64_t>(
                std::min<std::uint64_t>(pending->expires_at_epoch_ms, std::numeric_limits<std::int64_t>::max()));
            auto guard = TRY(lock_account_authority_transition());
            TRY(discard_pending_provider_oauth_if_state_unchanged(db, *bound, *pending));
            // The error may come from an earlier run that could not load the record, and it is
            // cleared now that the record loads. Without an error there is nothing to change, so
            // no receipt is added.
            if (state.oauth_error) {
                auto next = state;
                next.oauth_error.reset();
                next.oauth_listener_ready = false;
                next.updated_at = now_rfc3339_utc();
                TRY(commit_provider_state_with_receipt(db, *bound, next,
                                                       recovery_receipt(*bound, "oauth_pending",
                                                                        "pending_transaction_recovered")));
            }
            return ProviderLoginRecovery{expiry, std::nullopt, false};
        }
        // Expiry is recognised by this phrase in the raw error text. If the wording changed at its
        // source, an expired login would stay pending instead of being marked as failed.
        const bool expired = pending.error().find("transaction expired") != std::string::npos;
        auto described = describe_provider_login_failure(pending.error());
        if (!expired) {
            // The same message is already stored, so repeated runs with one lasting failure add a
            // single receipt.
            if (state.oauth_error == described) return ProviderLoginRecovery{std::nullopt, described, false};
            // The copy keeps the "oauth_pending" status, so a later run can still recover the
            // login.
            auto next = state;
            next.oauth_error = described;
            next.oauth_listener_ready = false;
            next.updated_at = now_rfc3339_utc();
            TRY(commit_recovery(db, *bound, next, "oauth_pending", "pending_transaction_unavailable"));
            return ProviderLoginRecovery{std::nullopt, described, false};
        }
        // The failed state is committed before the clean-up, so it stands even if removing
        // credentials goes wrong. Clean-up failures lengthen only the returned message, not the
        // stored one.
        TRY(commit_recovery(db, *bound, mark_provider_oauth_error(state, described, true), "oauth_error",
                            "login_expired"));
        // The expired login's own secrets go with it.
        auto failures = clean_up_provider_credentials(root, *bound);
        if (!failures.empty())
            described += fmt::format(" Account-scoped provider cleanup needs attention in {} step(s).", failures.size());
        return ProviderLoginRecovery{std::nullopt, described, false};
    }

    return ProviderLoginRecovery{std::nullopt, state.oauth_error, false};
}

Result<WorkspaceSnapshot> refresh_provider_recovery_state() {
    auto root = TRY(prepare_provider_workspace());
    auto recovery = TRY([&]() -> Result<ProviderLoginRecovery> {
        auto db = TRY(open_workspace_db(root));
        return recover_provider_login_state(db);
    }());
    auto db = TRY(open_workspace_db(root));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    snapshot.provider.oauth_expires_at_epoch_ms = recovery.oauth_expires_at_epoch_ms;
    // The expiry and the listener flag are overwritten in any case, but the error only when
    // recovery has one, so an error read with the snapshot is not erased.
    if (recovery.oauth_error) snapshot.provider.oauth_error = recovery.oauth_error;
    snapshot.provider.oauth_listener_ready = recovery.oauth_listener_ready;
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace orvel
