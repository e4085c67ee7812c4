#pragma once
// References of the OAuth secrets of one provider login:
// "account:<owner>:provider:<slug>:<kind segment>:<credential id>", the credential
// id being the login's OAuth state. The sealed storage and the older OS
// credential-store entries are both keyed by it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// Kind segments of the reference.
inline constexpr std::string_view kOAuthTokenSegment = "oauth-token";
inline constexpr std::string_view kOAuthPendingSegment = "oauth-pending";
inline constexpr std::string_view kOAuthCallbackSegment = "oauth-callback";

// Older OS credential-store services of the pending login and the callback (the
// entry's user is the whole reference); the token's own service is
// kProviderOAuthTokenService, where the token payload lives now.
inline constexpr std::string_view kLegacyOAuthPendingService = "ORVEL_OS_PROVIDER_OAUTH_PENDING";
inline constexpr std::string_view kLegacyOAuthCallbackService = "ORVEL_OS_PROVIDER_OAUTH_CALLBACK";

// The secret_kind word of the sealed storage, its reference segment and its legacy service.
struct ProviderOAuthSecretKind {
    std::string_view word;     // "token", "pending", "callback"
    std::string_view segment;  // "oauth-token", ...
    std::string_view legacy_service;
};

// By kind segment or by kind word; nothing for any other text.
std::optional<ProviderOAuthSecretKind> provider_oauth_secret_kind_for_segment(std::string_view segment);
std::optional<ProviderOAuthSecretKind> provider_oauth_secret_kind_for_word(std::string_view word);

struct ProviderOAuthCredentialRef {
    std::string provider_slug;  // as written in the reference
    std::string sealed_kind;    // "token", "pending" or "callback"
    std::int64_t owner_account_id = 0;
    std::string credential_id;  // parts 6.. joined again with ":"
};

inline constexpr std::string_view kOAuthRefNotAccountBound =
    "OAuth credential reference is not a valid account-bound provider secret.";
inline constexpr std::string_view kOAuthRefInvalidOwner =
    "OAuth credential reference does not contain a valid account owner.";
inline constexpr std::string_view kOAuthRefUnsupportedKind = "Unsupported OAuth sealed-secret kind.";

Result<ProviderOAuthCredentialRef> parse_provider_oauth_credential_ref(std::string_view reference,
                                                                       std::string_view expected_segment);

// "account:<owner>:provider:<slug of provider>:<segment>:<state>".
std::string provider_oauth_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                          std::string_view segment, std::string_view oauth_state);
std::string oauth_token_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                       std::string_view oauth_state);
std::string pending_oauth_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                         std::string_view oauth_state);
std::string oauth_callback_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                          std::string_view oauth_state);

}  // namespace orvel
