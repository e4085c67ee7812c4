#pragma once
// The two in-memory registries of provider OAuth logins: completions already
// claimed, and pending logins with the stop signal of their loopback listener.
// Both start empty with the process and are emptied at exit; the operations on
// them live in providers/oauth_records/provider_oauth_completion_claim.h.
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/poisonable_mutex.h"

namespace orvel {

// Keys "account:<id>:provider:<slug>:oauth-pending:<state>", one per login.
using ProviderOAuthCompletionClaims = Poisonable<std::set<std::string>>;
// Keyed as the claims.
using PendingProviderOAuthLogins = Poisonable<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>;

ProviderOAuthCompletionClaims& provider_oauth_completion_claims();
PendingProviderOAuthLogins& pending_provider_oauth_logins();

}  // namespace orvel
