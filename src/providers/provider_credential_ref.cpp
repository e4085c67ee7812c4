/*
 * Builds the account-scoped names of provider secrets and checks whether a name belongs to a given
 * owner and provider. Formatting and checking share one prefix builder, so a change to the prefix
 * also makes references stored earlier fail the check.
 */
#include "providers/provider_credential_ref.h"

#include "core/ids.h"
#include "core/text.h"

namespace orvel {

std::string provider_credential_prefix(std::string_view provider, std::int64_t owner_account_id) {
    return "account:" + std::to_string(owner_account_id) + ":provider:" + slugify_credential_segment(provider) + ":";
}

std::string format_provider_secret_credential_ref(std::string_view provider, std::int64_t owner_account_id) {
    return provider_credential_prefix(provider, owner_account_id) + "secret-" + new_uuid_v4_hex();
}

std::string format_pending_oauth_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                                std::string_view oauth_state) {
    return provider_credential_prefix(provider, owner_account_id) + "oauth-pending:" + std::string(oauth_state);
}

bool is_account_scoped_credential_ref(std::string_view credential_ref, std::string_view provider,
                                      std::int64_t owner_account_id) {
    if (owner_account_id < 1) return false;
    const auto prefix = provider_credential_prefix(provider, owner_account_id);
    // The prefix ends in a colon, so owner 1 does not match a reference of owner 12. A bare prefix
    // with nothing after it is refused, as it names no secret.
    return credential_ref.size() > prefix.size() && credential_ref.starts_with(prefix);
}

}  // namespace orvel
