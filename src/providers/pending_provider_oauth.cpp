#include "providers/pending_provider_oauth.h"

namespace orvel {

ProviderOAuthCompletionClaims& provider_oauth_completion_claims() {
    static ProviderOAuthCompletionClaims claims("provider OAuth completion claim");
    return claims;
}

PendingProviderOAuthLogins& pending_provider_oauth_logins() {
    static PendingProviderOAuthLogins logins("pending provider OAuth");
    return logins;
}

}  // namespace orvel
