/*
 * Decides whether memory work may go on for an account by testing the stored session first and the
 * account state after it. On a thread with a checked account, that account is compared before
 * either. The first test that fails ends the check with its own reason, and the last one ties
 * session, state and reference together.
 */
#include "account/memory_authorization.h"

#include <string>

#include "account/account_reference.h"
#include "account/account_session.h"
#include "account/checked_account.h"
#include "core/text.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

std::unexpected<std::string> denied(std::string_view reason) {
    return fail("memory authorization denied: " + std::string(reason));
}

// Compares without regard to ASCII case and without trimming: "Bearer" passes, while "bearer "
// fails on its length of 7 against 6.
bool is_bearer(std::string_view token_type) {
    constexpr std::string_view bearer = "bearer";
    if (token_type.size() != bearer.size()) return false;
    for (std::size_t i = 0; i < bearer.size(); ++i) {
        char c = token_type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != bearer[i]) return false;
    }
    return true;
}

bool is_complete(const AccountSessionSecret& session) {
    return !trim_unicode_whitespace(session.access_token).empty() &&
           !trim_unicode_whitespace(session.refresh_token).empty() && is_bearer(session.token_type);
}

}  // namespace

Status require_memory_authorization(std::string_view account_ref, const Clock& clock) {
    // A call checked for one account, met after another signed in, says so before anything
    // of the session is looked at: that session is the other account's.
    if (checked_account_on_this_thread()) {
        const auto root = TRY(resolve_workspace_root());
        auto db = TRY(take_workspace_db(root));
        const AccountState state = TRY(read_account_state(db));
        std::optional<std::string> found;
        // Stays empty when signed out, which the check below reports as no account being signed
        // in.
        if (state.signed_in && state.account_id)
            found = std::string(kAccountReferencePrefix) + std::to_string(*state.account_id);
        TRY(require_found_account_is_checked(found));
    }
    // The load error is dropped: it may name the store's internals, never needed here.
    auto session = load_account_session_secret();
    if (!session) return denied("Vaskerune session is unavailable");
    if (!is_complete(*session)) return denied("Vaskerune session is incomplete");

    // The refresh token's expiry decides: an expired access token can still be renewed.
    auto refresh_expires_at = parse_rfc3339(session->refresh_expires_at);
    if (!refresh_expires_at) return denied("Vaskerune session expiry is invalid");
    // The expiry must lie strictly ahead: one equal to the current time already counts as expired.
    if (!(*refresh_expires_at > clock.now())) return denied("Vaskerune session expired");

    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(take_workspace_db(root));
    // Read after the session, and afresh even if the block above read it, so the comparison uses
    // the later state.
    const AccountState state = TRY(read_account_state(db));
    return check_memory_account_unchanged(session->account_id, state, account_ref);
}

Status check_memory_account_unchanged(std::int64_t session_account_id, const AccountState& state,
                                      std::string_view account_ref) {
    if (!state.account_id || *state.account_id <= 0) return denied("active account id is absent");
    const std::string expected_ref = std::string(kAccountReferencePrefix) + std::to_string(*state.account_id);
    // With state id 42, the session must carry 42 and the reference must be the prefix followed by
    // "42"; a session of account 7 is denied.
    const bool same_account = state.signed_in && state.session_credential_id &&
                              is_account_session_credential_id_of_this_workspace(*state.session_credential_id) &&
                              session_account_id == *state.account_id && account_ref == expected_ref;
    if (!same_account) return denied("active account changed");
    return {};
}

}  // namespace orvel
