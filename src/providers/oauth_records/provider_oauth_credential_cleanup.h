#pragma once
// Removal of the OAuth secrets a provider state leads to. A secret is removed
// only when its reference provably names the state's owner; every step runs and
// each failure is returned.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_state.h"

namespace orvel {

// The OAuth part of clearing a provider state's credentials: for a pending login
// its claim, callback record, early token and pending record; for a connected
// OAuth setup its token. Empty when the state has no OAuth credential to clear.
std::vector<std::string> clear_provider_oauth_credentials(const ProviderState& state);
std::vector<std::string> clear_provider_oauth_credentials(const std::filesystem::path& root,
                                                          const ProviderState& state);

// Removes the secrets of the pending login the state points to, before it is
// replaced, after it is cancelled or after a failed device attempt. Nothing when
// they are gone; otherwise the one text the user is shown.
std::optional<std::string> clear_previous_provider_login(const ProviderState& state);
std::optional<std::string> clear_previous_provider_login(const std::filesystem::path& root,
                                                         const ProviderState& state);

// Every sealed row the state's owner holds for the state's provider (under any
// reference, earlier logins included) and its credential-store entry, and the
// token of each login such a row belongs to.
// The rows are selected first; then `clear_state_credentials` runs (the clearing of
// the state's own credential, whose failures are appended), then every selected
// row is deleted. Without an exact owner or with a blank provider nothing is
// selected and the database is not opened.
std::vector<std::string> purge_sealed_provider_oauth_rows(
    const std::filesystem::path& root, const ProviderState& state,
    const std::function<std::vector<std::string>()>& clear_state_credentials = {});

}  // namespace orvel
