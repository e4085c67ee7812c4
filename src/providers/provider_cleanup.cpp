#include "providers/provider_cleanup.h"

#include "account/account_authority.h"
#include "core/database.h"
#include "core/text.h"
#include "core/time.h"
#include "providers/provider_api_secret.h"
#include "providers/provider_credential_ref.h"
#include "providers/provider_login_helpers.h"
#include "providers/oauth_records/provider_oauth_credential_cleanup.h"

namespace orvel {

namespace {

bool has_exact_owner(const ProviderState& state) { return state.owner_account_id && *state.owner_account_id > 0; }

}  // namespace

Status stage_provider_cleanup(WorkspaceDatabase& db, const ProviderState& state) {
    auto credential = provider_state_credential(state);
    if (!credential) return {};
    if (!has_exact_owner(state)) return fail("provider_cleanup_authority_invalid: exact account owner required");
    if (!provider_state_credential_is_account_scoped(state)) return fail("provider_cleanup_authority_invalid: credential reference is not account-bound");
    auto staged = db.run(
        R"(INSERT INTO provider_cleanup_status (owner_account_id, credential_ref, provider, status, detail, updated_at)
           VALUES (?1, ?2, ?3, 'pending', 'account_scoped_cleanup_queued', ?4)
           ON CONFLICT(owner_account_id, credential_ref) DO UPDATE SET provider = excluded.provider,
               status = 'pending', detail = 'account_scoped_cleanup_queued', updated_at = excluded.updated_at)",
        *state.owner_account_id, *state.credential_ref, state.provider, now_rfc3339_utc());
    if (!staged) return fail("Unable to stage provider cleanup: " + staged.error());
    return {};
}

Status record_provider_cleanup_outcome(WorkspaceDatabase& db, const ProviderState& state, std::size_t failed_steps) {
    if (!provider_state_credential(state)) return {};
    if (!has_exact_owner(state)) return fail("provider_cleanup_authority_invalid: exact account owner required");
    if (!provider_state_credential_is_account_scoped(state))
        return fail("provider_cleanup_authority_invalid: refusing to record cleanup for a non-account-bound "
                    "credential reference");
    const bool cleaned = failed_steps == 0;
    const std::string status = cleaned ? "cleaned" : "cleanup_failed";
    const std::string detail = cleaned ? "account_scoped_cleanup_complete"
                                       : "account_scoped_cleanup_failed_steps=" + std::to_string(failed_steps);
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to start provider cleanup receipt: " + transaction.error());
    auto updated = db.run(
        R"(UPDATE provider_cleanup_status SET provider = ?1, status = ?2, detail = ?3, updated_at = ?4
           WHERE owner_account_id = ?5 AND credential_ref = ?6)",
        state.provider, status, detail, now_rfc3339_utc(), *state.owner_account_id, *state.credential_ref);
    if (!updated) return fail("Unable to persist provider cleanup status: " + updated.error());
    if (db.changes() != 1)
        return fail("provider_cleanup_not_staged: cleanup outcome requires a pending production record");
    auto committed = transaction->commit();
    if (!committed) return fail(provider_cleanup_receipt_commit_error(committed.error()));
    return {};
}

std::vector<std::string> clear_provider_credentials(const ProviderState& state) {
    std::vector<std::string> failures;
    if (state.status == "oauth_pending" || state.method == "oauth") return clear_provider_oauth_credentials(state);
    auto credential = provider_state_credential(state);
    if (!credential) return failures;
    if (state.method == "api_key") {
        if (!provider_state_credential_is_account_scoped(state)) {
            failures.push_back("Legacy API credential cleanup requires explicit repair because account ownership "
                               "cannot be proven");
            return failures;
        }
        if (auto removed = delete_provider_api_secret(*credential); !removed) failures.push_back(removed.error());
    }
    return failures;
}

std::vector<std::string> purge_provider_oauth_secrets(const std::filesystem::path& root, const ProviderState& state) {
    return purge_sealed_provider_oauth_rows(root, state, [&] { return clear_provider_credentials(state); });
}

std::vector<std::string> clean_up_provider_credentials(const std::filesystem::path& root,
                                                       const AccountBoundProviderState& bound) {
    auto staged = [&]() -> Status {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        return stage_provider_cleanup(db, bound.state);
    }();
    if (!staged) return {staged.error()};
    auto failures = clear_provider_credentials(bound.state);
    auto recorded = [&]() -> Status {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        return record_provider_cleanup_outcome(db, bound.state, failures.size());
    }();
    if (!recorded) failures.push_back(recorded.error());
    return failures;
}

}  // namespace orvel
