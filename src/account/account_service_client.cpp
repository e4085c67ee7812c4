/*
 * Builds, sends and reads the HTTPS requests for signing in, signing out and renewing a session.
 * Each request function builds a fresh client from the configured origin, sends one POST and
 * parses the body as JSON before it judges the status. Sign-in and refresh share one reader that
 * turns a refusal into an error, while sign-out reads its answer itself because some refusals
 * there are outcomes a caller acts on. The token reader then makes a session record from the
 * answer. The time-out is the only state shared between calls.
 */
#include "account/account_service_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <exception>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

namespace orvel {

namespace {

// Process-wide and atomic, since requests may be built on several threads. It is read when a
// client is built, so a change does not reach a client that already exists.
std::atomic<std::chrono::milliseconds::rep> request_timeout_ms{kAccountServiceTimeout.count()};

std::string status_text(int status) { return platform::http_reason_phrase(status); }

// Any JSON value. The parser's "last read" excerpt is cut from its message: it quotes
// the body, which may hold a token.
Result<nlohmann::json> parse_answer(std::string_view body) {
    auto value = parse_json_strict(body);
    if (value) return value;
    std::string message = std::move(value).error();
    if (auto excerpt = message.find("; last read:"); excerpt != std::string::npos) message.erase(excerpt);
    return fail(std::move(message));
}

// Only a boolean false counts as a refusal. A missing "ok", or one of another type such as 0 or
// "false", leaves the verdict to the HTTP status.
bool ok_is_false(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto ok = value.find("ok");
    return ok != value.end() && ok->is_boolean() && !ok->get<bool>();
}

// A JSON integer that fits a signed 64-bit number; nothing for anything else.
std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
    // Unsigned comes first because is_number_integer() is also true for unsigned values, and
    // get<std::int64_t>() would convert them without a range check. 9223372036854775808 therefore
    // gives nothing instead of a negative number.
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> int64_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto member = value.find(key);
    if (member == value.end()) return std::nullopt;
    return as_int64(*member);
}

// Looks up a nested value by JSON pointer; a missing step or a malformed pointer gives null. The
// result points into `value` and is valid only while that lives unchanged.
const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer) {
    try {
        const nlohmann::json::json_pointer path(pointer);
        if (!value.contains(path)) return nullptr;
        return &value.at(path);
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

// The type check comes first so that an answer that is an array, a string or null counts as having
// no such member. The pointer returned borrows from `value`.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// Now plus a lifetime, kept within the years the RFC 3339 form can write.
std::string expiry_after(const Clock& clock, std::int64_t lifetime_seconds) {
    using namespace std::chrono;
    const auto now = floor<seconds>(clock.now());
    const std::int64_t now_seconds = now.time_since_epoch().count();
    constexpr std::int64_t earliest = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t latest = 253402300799;    // 9999-12-31T23:59:59Z
    std::int64_t at = 0;
    // The sum overflows only in the direction of the lifetime's sign, so the sign picks the limit:
    // the largest 64-bit lifetime added to 1700000000 becomes `latest`. An ordinary 900 gives
    // 1700000900, which the clamp leaves alone.
    if (__builtin_add_overflow(now_seconds, lifetime_seconds, &at)) at = lifetime_seconds < 0 ? earliest : latest;
    at = std::clamp(at, earliest, latest);
    return format_rfc3339_utc(sys_seconds(seconds(at)));
}


}  // namespace

// A failure once the answer's head is in is a body that could not be read, not a
// service that could not be reached.
Result<platform::HttpResponse> send_account_service_request(platform::HttpRequest request,
                                                            std::string_view reach_context,
                                                            std::string_view read_context) {
    bool head_seen = false;
    // Replaces any hook the caller had set. The request was taken by value, so the reference to
    // the local flag does not end up in the caller's own request.
    request.on_head = [&head_seen](int) { head_seen = true; };
    auto response = platform::send(request);
    if (!response) return fail(std::string(head_seen ? read_context : reach_context) + response.error());
    return response;
}

std::string account_service_base_url() {
    const char* configured = std::getenv(kAccountServiceUrlVariable.data());
    // A blank setting counts as unset, and whitespace around a real one is dropped.
    if (configured && !trim_unicode_whitespace(configured).empty())
        return std::string(trim_unicode_whitespace(configured));
    return std::string(kDefaultAccountServiceUrl);
}

platform::HttpRequest AccountApiClient::post(std::string_view path) const {
    platform::HttpRequest request;
    request.method = "POST";
    // Plain joining: the origin has no trailing slash, so `path` must start with one.
    request.url = base_url + std::string(path);
    request.user_agent = std::string(kAccountServiceUserAgent);
    request.total_timeout = total_timeout;
    // Connecting may not be allowed longer than the whole request, which matters once the total
    // has been shortened.
    request.connect_timeout = std::min(request.connect_timeout, total_timeout);
    return request;
}

Result<AccountApiClient> build_account_api_client() {
    const std::string base_url = account_service_base_url();
    auto refuse = [](std::string_view cause) {
        return fail("Unable to create Vaskerune API client: " + std::string(cause));
    };
    const auto scheme_end = base_url.find("://");
    if (scheme_end == std::string::npos) return refuse("account service URL has no scheme");
    const std::string_view scheme = std::string_view(base_url).substr(0, scheme_end);
    const std::string_view authority = std::string_view(base_url).substr(scheme_end + 3);
    // Only host and optional port may follow the scheme. A slash or query would corrupt the
    // address when a path is appended, and text before an "@" is user information, which would
    // make the host comparison below look at the wrong part.
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos)
        return refuse("account service URL must be an origin without path, query or trailing slash");
    std::string_view host = authority;
    // A bracketed IPv6 host contains colons itself, so it is cut at the bracket: "[::1]:8080"
    // gives "[::1]". Cutting at the last colon would split a "[::1]" that has no port. Without a
    // closing bracket the whole text stays and matches no loopback name.
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // Exact text comparison, without name lookup: other spellings or other loopback addresses do
    // not qualify for plain http.
    const bool is_loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
    // The password and the tokens travel in these requests: plain http only on this computer.
    if (scheme != "https" && !(scheme == "http" && is_loopback))
        return refuse("account service URL must use https (http only for a loopback host)");
    return AccountApiClient{base_url, std::chrono::milliseconds(request_timeout_ms.load())};
}

Result<nlohmann::json> read_account_service_response(const platform::HttpResponse& response) {
    const int status = response.status;
    // Parsed before the status is looked at, so an HTML error page from a proxy is reported as
    // non-JSON together with its status.
    auto value = parse_answer(response.body);
    if (!value)
        return fail("Vaskerune returned non-JSON response (" + status_text(status) + "): " + value.error());
    // Both conditions are needed: a 200 answer with "ok": false is still a refusal and goes on to
    // the message below.
    if (response.is_success() && !ok_is_false(*value)) return std::move(*value);

    std::string message = "Vaskerune request failed.";
    const nlohmann::json* reason = member(*value, "error");
    if (!reason) reason = member(*value, "message");
    if (reason && reason->is_string()) message = reason->get<std::string>();
    return fail(message + " (" + status_text(status) + ")");
}

Result<std::string> require_account_response_field(const nlohmann::json& value, std::string_view key) {
    // A string_view need not end in a null character, so the key is copied for the C-string
    // lookup. The temporary lives until the call returns.
    const nlohmann::json* found = member(value, std::string(key).c_str());
    if (found && found->is_string()) {
        auto text = found->get<std::string>();
        if (!trim_unicode_whitespace(text).empty()) return text;
    }
    return fail("Vaskerune response did not include " + std::string(key) + ".");
}

// The account id and access token come from the caller, which has already settled both; the rest
// is read from the answer. The refresh token is the only field required here, and without it no
// session is returned.
Result<AccountSessionSecret> parse_account_session_tokens(const nlohmann::json& answer, std::int64_t account_id,
                                                          std::string access_token, const Clock& clock) {
    AccountSessionSecret session;
    session.refresh_token = TRY(require_account_response_field(answer, "refresh_token"));
    const nlohmann::json* token_type = member(answer, "token_type");
    session.token_type = token_type && token_type->is_string() ? token_type->get<std::string>() : "Bearer";
    // The defaults also replace values that are not JSON integers, such as "900" in quotes or
    // 900.5.
    const std::int64_t access_lifetime = int64_member(answer, "expires_in").value_or(900);
    const std::int64_t refresh_lifetime = int64_member(answer, "refresh_expires_in").value_or(2'592'000);
    session.expires_at = expiry_after(clock, access_lifetime);
    session.refresh_expires_at = expiry_after(clock, refresh_lifetime);
    session.account_id = account_id;
    session.access_token = std::move(access_token);
    return session;
}

// Returns the service's whole answer; picking out the account and the tokens is left to the
// caller. The password goes into the body only, never into the address or an error text made here.
Result<nlohmann::json> request_account_sign_in(std::string_view identifier, std::string_view password) {
    const AccountApiClient client = TRY(build_account_api_client());
    platform::HttpRequest request = client.post("/api/v1/auth/login");
    request.headers.push_back({"Content-Type", "application/json"});
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["email"] = std::string(identifier);
    body["password"] = std::string(password);
    body["device_name"] = "ORVEL OS Desktop";
    body["device_id"] = "orvel-os-desktop";
    request.body = to_compact_json(body);
    const auto response = TRY(send_account_service_request(request, "Unable to reach Vaskerune sign-in: "));
    return read_account_service_response(response);
}

// An error means no usable answer was obtained, so the session's state at the service is unknown.
// Once JSON has arrived, the result is an outcome, even when the service refused.
Result<AccountSignOutOutcome> request_account_sign_out(std::string_view access_token) {
    const AccountApiClient client = TRY(build_account_api_client());
    platform::HttpRequest request = client.post("/api/v1/auth/logout");
    request.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
    const auto response = TRY(send_account_service_request(request, "Unable to reach Vaskerune sign-out: ",
                                                                 "Unable to read Vaskerune sign-out response: "));

    const int status = response.status;
    auto value = parse_answer(response.body);
    if (!value)
        return fail("Vaskerune returned non-JSON sign-out response (" + status_text(status) + "): " + value.error());

    // An invalid session is already gone, which is what sign-out wants, so it counts as revoked.
    // An expired access token is kept apart because the session may still be renewed and signed
    // out. Other 401 answers fall through to the rejection.
    if (status == 401) {
        const nlohmann::json* code = at_pointer(*value, "/error/code");
        if (code && code->is_string()) {
            if (code->get<std::string>() == "invalid_mobile_session") return AccountSignOutOutcome::revoked();
            if (code->get<std::string>() == "expired_mobile_token")
                return AccountSignOutOutcome::access_token_expired();
        }
    } else if (response.is_success() && !ok_is_false(*value)) {
        return AccountSignOutOutcome::revoked();
    }

    std::string message = "Vaskerune sign-out failed.";
    // Tries the nested error message first, then the flat members. If what is found is not a
    // string, the general text stays.
    const nlohmann::json* reason = at_pointer(*value, "/error/message");
    if (!reason) reason = member(*value, "error");
    if (!reason) reason = member(*value, "message");
    if (reason && reason->is_string()) message = reason->get<std::string>();
    return AccountSignOutOutcome::rejected(message + " (" + status_text(status) + ")");
}

// Reduces the outcome to success or failure for callers that need no distinction. An expired token
// is a failure here; nothing is renewed.
Status revoke_account_session(std::string_view access_token) {
    const AccountSignOutOutcome outcome = TRY(request_account_sign_out(access_token));
    switch (outcome.kind) {
        case AccountSignOutOutcome::Kind::revoked: return {};
        case AccountSignOutOutcome::Kind::access_token_expired:
            return fail("Vaskerune access token expired before sign-out.");
        case AccountSignOutOutcome::Kind::rejected: return fail(outcome.message);
    }
    // Reached only if `kind` holds none of the named values; the switch returns for each of those.
    return fail(outcome.message);
}

Result<AccountSessionSecret> refresh_account_session_for_sign_out(const AccountSessionSecret& session) {
    const AccountApiClient client = TRY(build_account_api_client());
    platform::HttpRequest request = client.post("/api/v1/auth/refresh");
    request.headers.push_back({"Content-Type", "application/json"});
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["refresh_token"] = session.refresh_token;
    request.body = to_compact_json(body);
    const auto response = TRY(
        send_account_service_request(request, "Unable to refresh Vaskerune session for sign-out: "));
    const nlohmann::json answer = TRY(read_account_service_response(response));

    // Compared before any token is taken from the answer: for a session of account 42, an answer
    // naming 43 fails and its tokens are dropped.
    if (const nlohmann::json* id = at_pointer(answer, "/account/id")) {
        const auto answered_id = as_int64(*id);
        if (answered_id && *answered_id != session.account_id)
            return fail("Vaskerune refresh returned a different account authority.");
    }
    std::string access_token = TRY(require_account_response_field(answer, "access_token"));
    // The renewed session keeps the old account id, never one taken from the answer.
    return parse_account_session_tokens(answer, session.account_id, std::move(access_token));
}

// The exchange sets the new time-out and fetches the old one in a single step. The value is shared
// by all threads, so requests built elsewhere during the scope are shortened too.
ScopedAccountServiceTimeoutForTesting::ScopedAccountServiceTimeoutForTesting(std::chrono::milliseconds timeout)
    : previous_(request_timeout_ms.exchange(timeout.count())) {}

ScopedAccountServiceTimeoutForTesting::~ScopedAccountServiceTimeoutForTesting() {
    // Restores what was found, not the default, so nested scopes work when they end in reverse
    // order.
    request_timeout_ms.store(previous_.count());
}

}  // namespace orvel
