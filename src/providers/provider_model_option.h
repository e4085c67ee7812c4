#pragma once
// One model a provider offers, as the model lists and the live check report it.
#include <string>
#include <vector>

namespace orvel {

// One model offered for a provider.
struct ProviderModelOption {
    std::string model_id;
    std::string label;
    std::vector<std::string> supported_auth_modes;
    bool is_default = false;
    bool execution_ready = true;
    std::string source = "network";

    bool operator==(const ProviderModelOption&) const = default;
};

}  // namespace orvel
