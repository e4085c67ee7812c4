/*
 * Holds separate steps of the provider login: wording a failure, checking that a connected token
 * can be read, ending a pending login, and forming key text. Failures from called helpers are
 * passed on through TRY, which leaves the function at once.
 */
#include "providers/provider_login_helpers.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/utf8.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"

namespace orvel {

std::string describe_provider_login_failure(std::string_view error) {
    // Matching is by exact, case-sensitive fragments, so rewording those errors elsewhere changes
    // what is shown here. Expiry is tested first and wins when both fragments occur.
    if (error.find("transaction expired") != std::string_view::npos)
        return "Provider login expired. Start a new login to continue.";
    if (error.find("OAuth callback port") != std::string_view::npos) return std::string(error);
    return std::string(error) + " Start a new provider login.";
}

Status check_connected_oauth_token_readable(const ProviderState& state) {
    if (state.method != "oauth" || (state.status != "stored_unverified" && state.status != "oauth_connected"))
        return {};
    // A reference of blanks counts as missing, so no load is tried with it.
    if (!state.credential_ref || trim_unicode_whitespace(*state.credential_ref).empty())
        return fail("Connected OAuth provider has no token reference.");
    const auto payload = TRY(load_provider_oauth_token_payload(*state.credential_ref));
    // The token itself is dropped; only whether it can be extracted matters, and its error becomes
    // the result.
    TRY(extract_oauth_access_token(payload));
    return {};
}

Status discard_pending_provider_oauth_if_state_unchanged(WorkspaceDatabase& db,
                                                         const AccountBoundProviderState& expected,
                                                         const ProviderOAuthPendingSecret& pending) {
    // Must come before the discard: when the state has changed, the function returns here and the
    // pending login is left untouched.
    TRY(check_provider_state_unchanged(db, expected));
    // The claim is keyed by the login's OAuth state, never by its reference.
    discard_pending_provider_oauth(pending.provider, pending.owner_account_id, pending.state);
    return {};
}

std::string provider_cleanup_receipt_commit_error(std::string_view database_error) {
    return "Unable to commit provider cleanup receipt: " + std::string(database_error);
}

// Appends to out without clearing it, so a caller can put a prefix there first. "Grok / xAI" adds
// "grok___xai": runs of "_" are not merged, and different texts can give the same key.
void append_snake_key_chars(std::string_view text, std::string& out) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte >= 'A' && byte <= 'Z')
                out.push_back(static_cast<char>(byte - 'A' + 'a'));
            else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
                out.push_back(static_cast<char>(byte));
            else
                out.push_back('_');
            ++at;
            continue;
        }
        // One "_" per character, however many bytes it takes.
        out.push_back('_');
        // Steps over the whole character, so its remaining bytes add no further "_".
        at += utf8::decode_at(text, at).length;
    }
}

}  // namespace orvel
