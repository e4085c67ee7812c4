#pragma once
// The live check a verification runs on one stored secret: the credential it
// stands for (an OAuth entry's "access_token") goes to the provider's own check,
// whose verdict becomes a quota word. Never fails; writes nothing.
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "providers/provider_state.h"
#include "vault/vault_verification.h"

namespace orvel {

struct ProviderLiveVerdict {
    bool verified = false;
    std::string message;
};

// The provider's check, given the state record, the storage label and the
// credential; an error when it could not complete.
using ProviderLiveCheck = std::function<Result<ProviderLiveVerdict>(
    const ProviderState& state, const std::string& storage_label, const std::string& credential)>;

// Every problem (unreadable OAuth secret, blank token, a check that could not
// complete) is (not verified, "unknown"). The copies of the secret are wiped.
VaultVerificationProbeResult verify_vault_secret_live(std::string_view provider_id, std::string_view credential_kind,
                                                      std::string_view secret, const ProviderLiveCheck& check);

}  // namespace orvel
