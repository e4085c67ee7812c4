#pragma once
// The only code that talks HTTP to the maker's account service: sign-in, sign-out and
// session refresh, the revocations built on sign-out, and the readers they share.
// Every request blocks; nothing is retried, logged or stored here, and no error text
// carries the password or a token.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "account/account_session.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/http_client.h"

namespace orvel {

inline constexpr std::string_view kAccountServiceUserAgent = "ORVEL-OS/0.1";
inline constexpr std::string_view kAccountServiceUrlVariable = "ORVEL_ACCOUNT_SERVICE_URL";
inline constexpr std::string_view kDefaultAccountServiceUrl = "https://accounts.vaskerune.com";
inline constexpr std::chrono::milliseconds kAccountServiceTimeout{20'000};

// The account service origin: ORVEL_ACCOUNT_SERVICE_URL when set and not blank, else
// the built-in default. The value is returned as configured; the client checks it.
std::string account_service_base_url();

// A client for one request: the checked origin, the user agent and the total time-out.
// Built anew for every request; nothing is shared between requests.
struct AccountApiClient {
    std::string base_url;
    std::chrono::milliseconds total_timeout = kAccountServiceTimeout;

    // POST to base_url + path with the client's user agent and time-out.
    platform::HttpRequest post(std::string_view path) const;
};

// Fails "Unable to create Vaskerune API client: " and the cause when the configured
// origin is not an https origin (plain http is allowed only for loopback hosts, so a
// misconfiguration never sends the password or a token in clear).
Result<AccountApiClient> build_account_api_client();

struct AccountSignOutOutcome {
    enum class Kind { revoked, access_token_expired, rejected };
    Kind kind = Kind::rejected;
    std::string message;  // set for `rejected`: the service's message and the status

    static AccountSignOutOutcome revoked() { return {Kind::revoked, {}}; }
    static AccountSignOutOutcome access_token_expired() { return {Kind::access_token_expired, {}}; }
    static AccountSignOutOutcome rejected(std::string message) { return {Kind::rejected, std::move(message)}; }
    bool operator==(const AccountSignOutOutcome&) const = default;
};

// Sends one request. A failure before the answer's head is `reach_context` and the
// cause; one after it (the body broke off) is `read_context` and the cause.
inline constexpr std::string_view kAccountServiceUnreadableResponse = "Unable to read Vaskerune response: ";
Result<platform::HttpResponse> send_account_service_request(
    platform::HttpRequest request, std::string_view reach_context,
    std::string_view read_context = kAccountServiceUnreadableResponse);

// The JSON value of a successful answer (2xx and "ok" not false), else the service's
// message with the status text.
Result<nlohmann::json> read_account_service_response(const platform::HttpResponse& response);

// The member's text as received, when it is a string that is not blank.
Result<std::string> require_account_response_field(const nlohmann::json& value, std::string_view key);

// The session record of a token answer, for the given account and access token.
// Missing or unusable lifetimes take 900 s (access) and 30 days (refresh).
Result<AccountSessionSecret> parse_account_session_tokens(const nlohmann::json& answer, std::int64_t account_id,
                                                          std::string access_token,
                                                          const Clock& clock = system_clock());

Result<nlohmann::json> request_account_sign_in(std::string_view identifier, std::string_view password);
Result<AccountSignOutOutcome> request_account_sign_out(std::string_view access_token);
Status revoke_account_session(std::string_view access_token);
// A renewed session for the same account; the given session is left as it is.
Result<AccountSessionSecret> refresh_account_session_for_sign_out(const AccountSessionSecret& session);

// Shortens the per-request time-out while a test scope lives.
class ScopedAccountServiceTimeoutForTesting {
public:
    explicit ScopedAccountServiceTimeoutForTesting(std::chrono::milliseconds timeout);
    ~ScopedAccountServiceTimeoutForTesting();
    ScopedAccountServiceTimeoutForTesting(const ScopedAccountServiceTimeoutForTesting&) = delete;
    ScopedAccountServiceTimeoutForTesting& operator=(const ScopedAccountServiceTimeoutForTesting&) = delete;

private:
    std::chrono::milliseconds previous_;
};

}  // namespace orvel
