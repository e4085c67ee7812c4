#pragma once
// OAuth secrets of older builds, kept in the OS credential store with the
// credential reference as the entry's user. They are only read to migrate them
// into the sealed storage, and deleted with their secret.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// The stored text, or nothing when the entry is missing.
Result<std::optional<std::string>> read_legacy_provider_oauth_secret(std::string_view service,
                                                                     std::string_view reference);

// A missing entry counts as deleted.
Status delete_legacy_provider_oauth_secret(std::string_view service, std::string_view reference);

}  // namespace orvel
