/*
 * Supplies the signed-in account's access token to the doorbell and to other outbound calls.
 * Reading and refreshing both take the authority transition lock, load the stored session and
 * check it against the authority in the workspace database. A refresh then asks the account
 * service and stores the new session before handing out its token.
 */
#include "ombrel/doorbell/doorbell_session_provider.h"

#include "account/account_authority.h"
#include "account/account_service_client.h"
#include "core/text.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

std::optional<std::string> trimmed_or_none(const Result<std::string>& token) {
    if (!token) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(*token);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

Result<AccountSessionSecret> load_continuity_doorbell_session() {
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(std::string(kAccountAuthoritySignInRequired));
    // The cause may name the store or quote the entry: it stays out of the text.
    auto session = load_account_session_secret();
    if (!session) return fail("continuity doorbell authorization is unavailable");
    // The type is compared in lower case, so "Bearer" passes. Tokens are trimmed just for the
    // blank test and stay as stored.
    if (session->account_id != authority->account_id || trim_unicode_whitespace(session->access_token).empty() ||
        trim_unicode_whitespace(session->refresh_token).empty() || lower_ascii(session->token_type) != "bearer")
        return fail("continuity doorbell account authority changed");
    return std::move(*session);
}

Result<std::string> current_doorbell_access_token() {
    auto guard = TRY(lock_account_authority_transition());
    return TRY(load_continuity_doorbell_session()).access_token;
}

Result<std::string> refresh_doorbell_access_token(std::string_view stale) {
    // Held until return, across the load, the service call and the store, so a second caller
    // refused with the same token waits and then finds the new one.
    auto guard = TRY(lock_account_authority_transition());
    const auto session = TRY(load_continuity_doorbell_session());
    if (session.access_token != stale) return session.access_token;
    auto refreshed = refresh_account_session_for_sign_out(session);
    if (!refreshed) return fail("continuity doorbell session refresh failed");
    // Checked before storing, so a session for another account does not overwrite the current one.
    if (refreshed->account_id != session.account_id)
        return fail("continuity doorbell refresh changed account authority");
    if (!store_account_session_secret(*refreshed))
        return fail("continuity doorbell refreshed session could not be stored");
    return refreshed->access_token;
}

std::optional<std::string> read_account_session_bearer_token() {
    return trimmed_or_none(current_doorbell_access_token());
}

std::optional<std::string> refresh_account_session_bearer_token(std::string_view stale) {
    return trimmed_or_none(refresh_doorbell_access_token(stale));
}

}  // namespace orvel
