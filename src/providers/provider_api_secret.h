#pragma once
// API keys of provider setups in the OS credential store, service
// ORVEL_OS_PROVIDER_SECRET, user = the account-scoped credential reference.
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

Status store_provider_api_secret(std::string_view credential_ref, std::string_view api_key);
Result<std::string> load_provider_secret(std::string_view credential_ref);
// A missing entry counts as deleted.
Status delete_provider_api_secret(std::string_view credential_ref);

}  // namespace orvel
