#pragma once
// The callback captured for a pending login, stored sealed as kind "callback" under
// "account:<owner>:provider:<slug>:oauth-callback:<state>": at most one per login.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"

namespace orvel {

struct ProviderOAuthCallbackRecord {
    std::string provider;
    std::int64_t owner_account_id = 0;
    std::string state;
    std::optional<std::string> callback_url;
    std::optional<std::string> error;
    std::string received_at;  // RFC 3339 UTC

    bool operator==(const ProviderOAuthCallbackRecord&) const = default;
};

nlohmann::ordered_json provider_oauth_callback_record_to_json(const ProviderOAuthCallbackRecord& record);
// "state" missing reads as ""; "receivedAt" missing is an error. No prefix on the error.
Result<ProviderOAuthCallbackRecord> parse_provider_oauth_callback_record(std::string_view text);

// The record for this login, received now, holding the callback URL or an error.
ProviderOAuthCallbackRecord callback_record_for(const ProviderOAuthPendingSecret& pending,
                                                std::optional<std::string> callback_url,
                                                std::optional<std::string> error);

// Seals the record under its login's callback reference.
// Failure: "Unable to save OAuth callback in encrypted workspace storage: " + cause.
Status save_provider_oauth_callback_record(const ProviderOAuthCallbackRecord& record);
Status save_provider_oauth_callback_record(const std::filesystem::path& root,
                                           const ProviderOAuthCallbackRecord& record);

// The record captured for this pending login, or nothing. One naming another
// provider, owner or state fails with
// "Stored OAuth callback ownership did not match the pending transaction.".
Result<std::optional<ProviderOAuthCallbackRecord>> load_provider_oauth_callback_record(
    const ProviderOAuthPendingSecret& pending);
Result<std::optional<ProviderOAuthCallbackRecord>> load_provider_oauth_callback_record(
    const std::filesystem::path& root, const ProviderOAuthPendingSecret& pending);

// Deletes the sealed record and the older entry of that login; a login that never
// captured one succeeds.
Status delete_provider_oauth_callback_record(std::string_view provider, std::int64_t owner_account_id,
                                             std::string_view oauth_state);
Status delete_provider_oauth_callback_record(const std::filesystem::path& root, std::string_view provider,
                                             std::int64_t owner_account_id, std::string_view oauth_state);

}  // namespace orvel
