#pragma once
// Checks every credential-store back end applies before touching an entry.
#include <optional>
#include <string_view>

#include "platform/credential_store.h"

namespace orvel::platform {

// Service and user address an entry: both non-empty UTF-8 without NUL.
std::optional<CredentialError> check_credential_address(std::string_view service, std::string_view user);

// An entry holds UTF-8 text.
std::optional<CredentialError> check_credential_secret(std::string_view secret);

}  // namespace orvel::platform
