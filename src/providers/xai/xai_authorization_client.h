#pragma once
// The small HTTP client of the xAI authorization server: discovery and device
// authorization, one token poll per call, token refresh, and the trust rule every
// endpoint passes before it is used. It keeps no state and never retries; device
// codes and tokens travel only in request bodies and returned token objects.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kUntrustedXaiEndpoint = "Untrusted xAI OAuth endpoint";
inline constexpr std::string_view kXaiDeviceScope = "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view kXaiDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::string_view kXaiDefaultDeviceAuthorizationPath = "/oauth2/device/code";
inline constexpr std::string_view kXaiAuthorizationEndpointPath = "/oauth2/authorize";
inline constexpr std::string_view kXaiTokenPath = "/oauth2/token";
inline constexpr std::uint64_t kXaiDefaultDeviceExpirySeconds = 600;
inline constexpr std::uint64_t kXaiDefaultPollIntervalSeconds = 5;
inline constexpr std::uint64_t kXaiSlowDownIntervalCap = 30;

// The settings of one blocking exchange; a fresh one per start, poll or refresh.
struct XaiAuthorizationClient {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{30'000};
};

struct XaiAuthorizationRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> form_fields;  // in order; empty for a GET
    bool post = false;
};

struct XaiAuthorizationResponse {
    std::uint16_t status = 0;
    std::string body;
};

class XaiAuthorizationTransport {
public:
    virtual ~XaiAuthorizationTransport() = default;
    virtual Result<XaiAuthorizationResponse> send(const XaiAuthorizationClient& client,
                                                  const XaiAuthorizationRequest& request) = 0;
};

// The real transport: form-encoded POST or GET with "Accept: application/json".
// Any failure to exchange is "network_error"; an oversized body is unreadable.
class HttpXaiAuthorizationTransport final : public XaiAuthorizationTransport {
public:
    Result<XaiAuthorizationResponse> send(const XaiAuthorizationClient& client,
                                          const XaiAuthorizationRequest& request) override;
};

struct XaiDeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;  // empty when the server sent none
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string device_authorization_endpoint;
    std::uint64_t expires_in_seconds = kXaiDefaultDeviceExpirySeconds;
    std::uint64_t interval_seconds = kXaiDefaultPollIntervalSeconds;
};

namespace xai_device_token {
struct Authorized {
    nlohmann::json token;
};
struct Pending {
    std::uint64_t interval_seconds = 1;
    bool slow_down = false;
};
struct Failed {
    std::string code;
    std::string description;
};
}  // namespace xai_device_token
using XaiDeviceTokenOutcome =
    std::variant<xai_device_token::Authorized, xai_device_token::Pending, xai_device_token::Failed>;

namespace xai_refresh {
struct Refreshed {
    nlohmann::json token;
};
struct ReauthenticationRequired {
    std::string code;
};
struct AccessDenied {
    std::string message;
};
struct Failed {
    std::string code;
    std::uint16_t status = 0;  // 0 when no answer was judged
};
}  // namespace xai_refresh
using XaiRefreshOutcome = std::variant<xai_refresh::Refreshed, xai_refresh::ReauthenticationRequired,
                                       xai_refresh::AccessDenied, xai_refresh::Failed>;

Result<XaiAuthorizationClient> create_xai_authorization_client();

// The text unchanged when it is an absolute https URL whose host is the xAI domain
// or a host below it; plain http on a loopback host only while the loopback setting
// is on. Anything else is kUntrustedXaiEndpoint.
Result<std::string> require_trusted_xai_endpoint(std::string_view url);

// Discovery (status exactly 200) then the device authorization request.
Result<XaiDeviceAuthorization> request_xai_device_authorization(const XaiAuthorizationClient& client,
                                                                 XaiAuthorizationTransport& transport);

// One token request with the record's device code at its token endpoint; never sleeps.
XaiDeviceTokenOutcome poll_xai_device_token(const XaiAuthorizationClient& client, XaiAuthorizationTransport& transport,
                                            const XaiDeviceAuthorization& device, std::uint64_t interval_seconds);

XaiRefreshOutcome refresh_xai_oauth_token(const XaiAuthorizationClient& client, XaiAuthorizationTransport& transport,
                                          std::string_view refresh_token, std::string_view token_endpoint);

// The form body of a POST: "key=value" pairs joined by "&", each form-urlencoded.
std::string xai_form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace orvel
