/*
 * Ends a pending OAuth login by choosing the provider state that takes its place, and finds the
 * setup such a login is holding back. Cancellation reads the state with its authority, loads the
 * login's secret record, checks that the two agree and builds the next state. It commits that
 * state with a receipt under the account lock, then clears the secrets and publishes a new
 * snapshot. The functions that build or look up a state only return it; committing it is left to
 * their callers.
 */
#include "provider_setup/pending_provider_login_cancellation.h"

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/oauth_records/provider_oauth_credential_cleanup.h"
#include "providers/provider_kept_route.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"

namespace orvel {

namespace {

// Holds the account lock across the read and the optional write, so a transition that takes the
// same lock cannot fall between them. With publish false the snapshot is returned without being
// written.
Result<WorkspaceSnapshot> read_snapshot(const std::filesystem::path& root, bool publish) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    if (publish) TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace

// Tries three outcomes in order: the connection named by a previous credential reference, the
// replaced API-key setup, then the disconnected state. A reference made only of whitespace counts
// as none and falls through to the next case.
Result<ProviderState> provider_state_after_login_abort(const ProviderState& state,
                                                       const ProviderOAuthPendingSecret& pending,
                                                       std::int64_t owner_account_id) {
    if (pending.previous_credential_ref && !trim_unicode_whitespace(*pending.previous_credential_ref).empty()) {
        // The login was replacing a working connection: that connection comes back, under its own provider.
        ProviderState restored = state;
        // The copy carries over the pending state's method and revision, and also its provider
        // when the login recorded no previous one. The login's own URL, error, expiry and listener
        // flag are then cleared one by one.
        if (pending.previous_provider) restored.provider = *pending.previous_provider;
        restored.configured = true;
        restored.owner_account_id = owner_account_id;
        restored.credential_ref = pending.previous_credential_ref;
        restored.oauth_auth_url.reset();
        restored.oauth_error.reset();
        restored.oauth_expires_at_epoch_ms.reset();
        restored.oauth_listener_ready = false;
        restored.status = "oauth_connected";
        restored.assistant_available = true;
        restored.updated_at = now_rfc3339_utc();
        return restored;
    }
    // The login was replacing an API-key setup, whose key was kept for this.
    if (const auto& replaced = pending.previous_api_key_setup)
        return api_key_setup_of(*replaced, owner_account_id, state.state_revision);
    return build_disconnected_provider_state(owner_account_id, state.state_revision);
}

// Starts from a blank state rather than a copy, so nothing of the pending login carries over.
// Status and assistant availability come from the kept record, while the revision is the one the
// caller passes in.
ProviderState api_key_setup_of(const ReplacedApiKeySetup& replaced, std::int64_t owner_account_id,
                               std::int64_t state_revision) {
    ProviderState restored;
    restored.configured = true;
    restored.provider = replaced.provider;
    restored.method = "api_key";
    restored.owner_account_id = owner_account_id;
    restored.credential_ref = replaced.credential_ref;
    restored.status = replaced.status;
    restored.assistant_available = replaced.assistant_available;
    restored.state_revision = state_revision;
    restored.updated_at = now_rfc3339_utc();
    return restored;
}

// Looks first in the login's secret record, then in the kept route row. The result has no place
// for an error, so a database that cannot be opened reads as no kept setup.
std::optional<ProviderState> setup_kept_by(const std::filesystem::path& root, const ProviderState& state) {
    if (state.status != "oauth_pending" || !state.owner_account_id) return std::nullopt;
    const auto credential = provider_state_credential(state);
    if (!credential) return std::nullopt;
    const auto owner = *state.owner_account_id;
    if (auto pending = load_pending_provider_oauth_secret(root, *credential);
        pending && pending->previous_api_key_setup) {
        // A record owned by another account ends the search; the route row is not tried after it.
        if (pending->owner_account_id != owner) return std::nullopt;
        return api_key_setup_of(*pending->previous_api_key_setup, owner, state.state_revision);
    }
    // The route row also names a kept connected login, and outlives an unreadable login record.
    auto db = open_workspace_db(root);
    if (!db) return std::nullopt;
    auto kept = read_kept_provider_route(*db, owner, *credential);
    // The read gives a result that holds an optional: the first test catches a failed read, the
    // second a missing row.
    if (!kept || !*kept) return std::nullopt;
    const auto& route = **kept;
    // A key found through the route is reported as "verified" with the assistant available,
    // whereas the secret record above supplies its own values for both.
    if (route.method == "api_key")
        return api_key_setup_of(ReplacedApiKeySetup{route.provider, route.credential_ref, "verified", true}, owner,
                                state.state_revision);
    ProviderState connected;
    connected.configured = true;
    connected.provider = route.provider;
    connected.method = "oauth";
    connected.owner_account_id = owner;
    connected.credential_ref = route.credential_ref;
    connected.status = "oauth_connected";
    connected.assistant_available = true;
    connected.state_revision = state.state_revision;
    connected.updated_at = now_rfc3339_utc();
    return connected;
}

// Makes the same two tests as provider_state_after_login_abort, so it is true just when that
// function restores a setup instead of disconnecting. A change to one needs the same change in the
// other.
bool login_replaces_a_setup(const ProviderOAuthPendingSecret& pending) {
    return (pending.previous_credential_ref && !trim_unicode_whitespace(*pending.previous_credential_ref).empty()) ||
           pending.previous_api_key_setup.has_value();
}

Result<WorkspaceSnapshot> cancel_pending_provider_oauth() {
    auto root = TRY(prepare_provider_workspace());
    auto expected = TRY(read_authorized_provider_state_at(root));
    const auto& state = expected.state;
    if (state.status != "oauth_pending") return read_snapshot(root, false);
    if (!state.credential_ref || trim_unicode_whitespace(*state.credential_ref).empty())
        return fail("Pending OAuth credential reference is unavailable.");
    auto pending = TRY(load_pending_provider_oauth_secret(root, *state.credential_ref));
    const auto owner = expected.authority.account_id;
    // The state and the secret record are loaded separately, so both must name the same provider
    // and owner before the login is ended for this account.
    if (pending.provider != state.provider || pending.owner_account_id != owner)
        return fail(std::string(kPendingOAuthOwnershipChangedBeforeCancellation));
    auto next = TRY(provider_state_after_login_abort(state, pending, owner));
    const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Cancel Provider Login",
                          "ORVEL Core provider", "cancelled",
                          fmt::format("account_ref={}\n"
                                      "cleared=pending transaction, callback record, callback listener, temporary "
                                      "token\n"
                                      "raw_secrets_logged=false",
                                      expected.authority.active_account_ref)};
    {
        // The guard's scope ends with the commit, since read_snapshot takes the same lock again
        // below.
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        TRY(commit_provider_state_with_receipt(db, expected, next, receipt));
    }
    // The secrets go after the commit, without the lock; a failure here is
    // reported, and a repeated cancel then answers with the snapshot.
    const auto cleared = clear_previous_provider_login(root, state);
    auto snapshot = TRY(read_snapshot(root, true));
    // A value in cleared is the failure message, and none means success. It is returned only after
    // the snapshot is published, so the files already show the cancelled login.
    if (cleared) return fail(*cleared);
    return snapshot;
}

}  // namespace orvel
