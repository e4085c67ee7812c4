#pragma once
// The token payload of an OAuth-connected provider (the token endpoint's JSON),
// kept in the OS credential store as service ORVEL_OS_PROVIDER_OAUTH_TOKEN with
// the connection's credential reference as the user, like every other secret of
// the vault, and the adapter the model provider clients load and store secrets
// through. A payload that an earlier build sealed into the workspace is moved to
// the store at its first read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kProviderOAuthTokenService = "ORVEL_OS_PROVIDER_OAUTH_TOKEN";
inline constexpr std::string_view kOAuthTokenMissingAccessToken = "OAuth token payload did not include an access token.";

// The payload as compact JSON text; refuses one without a usable access token.
Result<std::string> load_provider_oauth_token_json(const std::filesystem::path& root, std::string_view reference);

// The payload as parsed, without checking the access token.
Result<nlohmann::json> load_provider_oauth_token_value(std::string_view reference);
Result<nlohmann::json> load_provider_oauth_token_value(const std::filesystem::path& root,
                                                       std::string_view reference);

// As the value load, plus the access-token check.
Result<nlohmann::json> load_provider_oauth_token_payload(std::string_view reference);
Result<nlohmann::json> load_provider_oauth_token_payload(const std::filesystem::path& root,
                                                         std::string_view reference);

// "access_token" when it is a text that is not blank after trimming, as stored.
Result<std::string> extract_oauth_access_token(const nlohmann::json& payload);

// Stores the payload under the reference for that owner, who must be the
// reference's owner.
Status save_provider_oauth_token_payload(const std::filesystem::path& root, std::int64_t owner_account_id,
                                         std::string_view reference, const nlohmann::json& payload);

// What a token refresh returned; refused before storage is touched unless it is
// JSON with a usable access token ("Refreshed OAuth token payload is invalid.").
Status store_refreshed_provider_oauth_token(const std::filesystem::path& root, std::string_view reference,
                                            std::string_view payload_text);

// Deletes the credential-store entry and any sealed copy; both always run.
Status delete_provider_oauth_token(std::string_view reference);
Status delete_provider_oauth_token(const std::filesystem::path& root, std::string_view reference);

// How the model provider clients reach their secrets without knowing where each lives.
class ProviderCredentialStore {
public:
    virtual ~ProviderCredentialStore() = default;
    virtual Result<std::string> load(std::string_view service, std::string_view account) = 0;
    virtual Status store(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

// ORVEL_OS_PROVIDER_OAUTH_TOKEN (exactly, case included) goes through the token
// payload's own checks above; every other service straight to the OS credential store.
class OsProviderCredentialStore final : public ProviderCredentialStore {
public:
    explicit OsProviderCredentialStore(std::filesystem::path root) : root_(std::move(root)) {}
    Result<std::string> load(std::string_view service, std::string_view account) override;
    Status store(std::string_view service, std::string_view account, std::string_view secret) override;

private:
    std::filesystem::path root_;
};

}  // namespace orvel
