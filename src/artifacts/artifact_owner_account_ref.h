#pragma once
// The one form an artifact owner takes: "account." and 1 to 19 digits, the
// first not "0". It becomes a folder name, so nothing else may pass.
#include <string_view>

#include "core/result.h"

namespace orvel {

// Fails with "artifact owner account ref is invalid".
Status validate_artifact_owner_account_ref(std::string_view owner_account_ref);

}  // namespace orvel
