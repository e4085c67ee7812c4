#pragma once
// Exactly one completer per pending login: a process-wide set of claim keys
// "account:<owner>:provider:<slug>:oauth-pending:<state>" (the login's pending
// reference). Nothing survives a restart.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"

namespace orvel {

std::string provider_oauth_completion_claim_key(std::string_view provider, std::int64_t owner_account_id,
                                                std::string_view oauth_state);

// True for the one caller that newly holds the completion; false while another
// holds it. "OAuth completion claim registry is unavailable." when the registry is poisoned.
Result<bool> claim_provider_oauth_completion(const ProviderOAuthPendingSecret& pending);

// Whether somebody holds the completion; false when the registry is poisoned.
bool is_provider_oauth_completion_claimed(const ProviderOAuthPendingSecret& pending);

// Ends the claim of a login that was completed, failed, cancelled, replaced or
// abandoned, and stops any listener registered for it. Never fails.
void discard_pending_provider_oauth(std::string_view provider, std::int64_t owner_account_id,
                                    std::string_view oauth_state);

}  // namespace orvel
