#pragma once
// The provider Quarn talks to, as the account's vault credential and the
// Quarn runtime settings describe it, and the models offered for it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "providers/provider_model_option.h"

namespace orvel {

struct QuarnStore;

struct QuarnProviderState {
    std::string provider;
    std::string method;
    std::string status;
    std::string model;
    std::optional<std::string> credential_ref;  // never written to JSON
    bool configured = false;
    bool assistant_available = false;
};

// "Unable to load ORVEL Core provider state: " and the vault's error.
Result<QuarnProviderState> load_quarn_provider_state(QuarnStore& store);

// Configured, available and in status "oauth_connected", "legacy_verified" or "verified".
bool is_usable_quarn_provider_state(const QuarnProviderState& state);

// Keys configured, provider, method, status, assistantAvailable, model.
nlohmann::ordered_json quarn_provider_status_json(const QuarnProviderState& state);

// Empty when the provider is not usable; no cache read then.
Result<std::vector<ProviderModelOption>> build_quarn_model_list(QuarnStore& store);

}  // namespace orvel
