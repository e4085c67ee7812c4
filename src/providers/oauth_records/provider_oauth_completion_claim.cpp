/*
 * Decides which caller may finish a login and undoes that decision when the login ends. The claim
 * set and the registry of running logins are separate, each behind its own lock, but share one
 * key, so a single discard reaches both.
 */
#include "providers/oauth_records/provider_oauth_completion_claim.h"

#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/pending_provider_oauth.h"

namespace orvel {

std::string provider_oauth_completion_claim_key(std::string_view provider, std::int64_t owner_account_id,
                                                std::string_view oauth_state) {
    return pending_oauth_credential_ref(provider, owner_account_id, oauth_state);
}

Result<bool> claim_provider_oauth_completion(const ProviderOAuthPendingSecret& pending) {
    const auto key = provider_oauth_completion_claim_key(pending.provider, pending.owner_account_id, pending.state);
    auto claims = provider_oauth_completion_claims().lock();
    if (!claims) return fail("OAuth completion claim registry is unavailable.");
    // insert reports false in its second member when the key was already present. Testing and
    // adding happen under one lock, so two callers cannot both get true.
    return (*claims)->insert(key).second;
}

bool is_provider_oauth_completion_claimed(const ProviderOAuthPendingSecret& pending) {
    const auto key = provider_oauth_completion_claim_key(pending.provider, pending.owner_account_id, pending.state);
    auto claims = provider_oauth_completion_claims().lock();
    if (!claims) return false;
    return (*claims)->contains(key);
}

void discard_pending_provider_oauth(std::string_view provider, std::int64_t owner_account_id,
                                    std::string_view oauth_state) {
    const auto key = provider_oauth_completion_claim_key(provider, owner_account_id, oauth_state);
    // This lock is released at the end of the statement, so the two registries are never locked
    // together here.
    if (auto claims = provider_oauth_completion_claims().lock()) (*claims)->erase(key);
    std::shared_ptr<std::atomic<bool>> stop_signal;
    if (auto logins = pending_provider_oauth_logins().lock()) {
        auto found = (*logins)->find(key);
        if (found != (*logins)->end()) {
            // The signal is taken out of the map first and set only after the registry lock is
            // released, so a listener that reacts at once does not wait on this call.
            stop_signal = std::move(found->second);
            (*logins)->erase(found);
        }
    }
    if (stop_signal) stop_signal->store(true);
}

}  // namespace orvel
