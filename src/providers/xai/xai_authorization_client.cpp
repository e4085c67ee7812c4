/*
 * Runs the xAI device login and the token refresh over a transport that the caller passes in.
 * Discovery supplies the endpoints, the device request supplies the codes, and the caller then
 * polls with that result, taking the next interval from each pending answer. Endpoints and
 * verification addresses taken from an answer must pass the host check before they are used or
 * returned. The transport reports any HTTP status as a success, so each caller judges the status
 * itself. No state is kept between calls.
 */
#include "providers/xai/xai_authorization_client.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "core/parsed_url.h"
#include "providers/xai/xai_oauth_settings.h"

namespace orvel {

namespace {

// Far above any authorization answer; a larger body is treated as unreadable.
constexpr std::size_t kMaxAuthorizationBodyBytes = 1 << 20;
// Counted in Unicode scalars rather than bytes, so shortening an error text cannot cut a character
// in half.
constexpr std::size_t kMaxDeviceErrorScalars = 120;

// Named for this file: the unity batch also holds the OAuth preset's looser rule,
// which a call with a std::string preferred over this one.
bool is_xai_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// --- JSON reading rules -------------------------------------------------------

Result<nlohmann::json> parse_xai_json_object(std::string_view body, std::string_view error_code) {
    // Broken JSON and valid JSON of another kind, such as an array, end in the same error code,
    // which the caller picks for its own step.
    auto parsed = parse_json_strict(body);
    if (!parsed || !parsed->is_object()) return fail(std::string(error_code));
    return std::move(*parsed);
}

// A missing member, one that is not text and a blank one all give empty text, so callers need a
// single test for "not usable".
std::string read_optional_xai_text(const nlohmann::json& object, std::string_view name) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return {};
    return std::string(trim_unicode_whitespace(member->get_ref<const std::string&>()));
}

Result<std::string> read_required_xai_text(const nlohmann::json& object, std::string_view name,
                                           std::string_view error_code) {
    auto text = read_optional_xai_text(object, name);
    if (text.empty()) return fail(std::string(error_code));
    return text;
}

// A missing, negative, fractional or textual value gives the fallback, while a valid 0 is raised
// to 1 so that a wait or lifetime is never zero. For example, 0 gives 1, and -5 or "30" gives the
// fallback.
std::uint64_t read_xai_seconds(const nlohmann::json& object, std::string_view name, std::uint64_t fallback) {
    auto member = object.find(name);
    if (member == object.end()) return fallback;
    std::uint64_t value = 0;
    if (member->is_number_unsigned()) value = member->get<std::uint64_t>();
    else if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
        value = static_cast<std::uint64_t>(member->get<std::int64_t>());
    else return fallback;
    return std::max<std::uint64_t>(value, 1);
}

std::string joined(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

}  // namespace

std::string xai_form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // The first field adds at least "=", so non-empty output means that a field came before.
        // The pairs a=1 and b=x&y become "a=1&b=x%26y"; encoding the value keeps its "&" from
        // starting a new field.
        if (!out.empty()) out += '&';
        out += form_urlencode(key) + '=' + form_urlencode(value);
    }
    return out;
}

Result<XaiAuthorizationResponse> HttpXaiAuthorizationTransport::send(const XaiAuthorizationClient& client,
                                                                     const XaiAuthorizationRequest& request) {
    platform::HttpRequest http;
    http.method = request.post ? "POST" : "GET";
    http.url = request.url;
    http.connect_timeout = client.connect_timeout;
    http.total_timeout = client.total_timeout;
    http.max_body_bytes = kMaxAuthorizationBodyBytes;
    http.headers.push_back({"Accept", "application/json"});
    if (request.post) {
        http.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        http.body = xai_form_encode(request.form_fields);
    }
    // Once the head is in, a failure is the body's: it was received but not read.
    bool head_seen = false;
    // The callback refers to a local variable, which works because the request is finished when
    // platform::send returns its result.
    http.on_head = [&head_seen](int) { head_seen = true; };
    auto response = platform::send(http);
    // The cause is dropped: it may quote the endpoint, and the caller's texts are fixed codes.
    if (!response) {
        // The second test recognises an oversized body by the wording of the HTTP client's error,
        // so that wording and this prefix must stay in step.
        if (head_seen || response.error().starts_with("HTTP response body exceeds"))
            return fail("xAI returned an unreadable authorization response.");
        return fail("network_error");
    }
    const auto status = response->status;
    // The range is checked before the cast, which would otherwise wrap: 65736 would turn into 200
    // and look like a success.
    if (status < 0 || status > std::numeric_limits<std::uint16_t>::max())
        return fail("xAI returned an unreadable authorization response.");
    return XaiAuthorizationResponse{static_cast<std::uint16_t>(status), std::move(response->body)};
}

Result<XaiAuthorizationClient> create_xai_authorization_client() { return XaiAuthorizationClient{}; }

// Returns the address exactly as it was given, not a normalised form. Each way of failing gives
// the same error text, so a caller cannot tell a malformed address from a foreign host.
Result<std::string> require_trusted_xai_endpoint(std::string_view url) {
    const auto untrusted = [] { return fail(std::string(kUntrustedXaiEndpoint)); };
    // The browser that opens a verification page and libcurl that calls an endpoint must
    // see the same host: a text they read apart (a backslash before "@") is refused.
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return untrusted();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return untrusted();
    const std::string text(url);
    // The flag lets libcurl parse schemes that it cannot transfer; which schemes are accepted is
    // decided further down.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return untrusted();
    char* curl_host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &curl_host, 0) != CURLUE_OK || !curl_host) return untrusted();
    // libcurl allocates the host text and the caller has to release it with curl_free. The
    // lower-case copy is taken first because it is still needed afterwards.
    const auto seen_by_curl = lower_ascii(curl_host);
    curl_free(curl_host);

    const auto& scheme = parsed->scheme;
    const auto host = lower_ascii(*parsed->host);
    if (seen_by_curl != host) return untrusted();
    // Plain http passes only for a loopback host and only while the setting allows it. In all
    // other cases the https and domain rules below apply, to loopback hosts too.
    if (scheme == "http" && is_xai_loopback_host(host) && provider_oauth_allows_loopback_http()) return text;
    const auto domain = xai_oauth_domain();
    // "evilx.ai" ends with the domain's letters but is not below it: the dot is required.
    const bool on_domain = !domain.empty() && (host == domain || host.ends_with("." + domain));
    if (scheme != "https" || !on_domain) return untrusted();
    return text;
}

Result<XaiDeviceAuthorization> request_xai_device_authorization(const XaiAuthorizationClient& client,
                                                                 XaiAuthorizationTransport& transport) {
    const auto base = xai_authorization_base_url();
    auto discovery = TRY(transport.send(client, {joined(base, kXaiDiscoveryPath), {}, false}));
    if (discovery.status != 200) return fail("discovery_failed");
    auto document = TRY(parse_xai_json_object(discovery.body, "discovery_failed"));

    XaiDeviceAuthorization device;
    // Both endpoints are required and checked before the device request goes out, so a bad
    // discovery document stops the login early. Missing text fails as "discovery_failed", a
    // refused host with the host check's own error.
    device.authorization_endpoint = TRY(require_trusted_xai_endpoint(
        TRY(read_required_xai_text(document, "authorization_endpoint", "discovery_failed"))));
    device.token_endpoint =
        TRY(require_trusted_xai_endpoint(TRY(read_required_xai_text(document, "token_endpoint", "discovery_failed"))));
    auto device_endpoint = read_optional_xai_text(document, "device_authorization_endpoint");
    // The default path covers a discovery document that does not name this endpoint. The result
    // goes through the same host check as an address the server sent.
    if (device_endpoint.empty()) device_endpoint = joined(base, kXaiDefaultDeviceAuthorizationPath);
    device.device_authorization_endpoint = TRY(require_trusted_xai_endpoint(device_endpoint));

    auto answer = TRY(transport.send(client, {device.device_authorization_endpoint,
                                              {{"client_id", xai_oauth_client_id()},
                                               {"scope", std::string(kXaiDeviceScope)}},
                                              true}));
    // Judged before the status: a body that is not an object fails the same way whatever the status.
    auto body = TRY(parse_xai_json_object(answer.body, "device_authorization_failed"));
    if (answer.status < 200 || answer.status > 299) {
        auto code = read_optional_xai_text(body, "error");
        // The text is trimmed again after the cut, since the cut may fall just behind a space. If
        // nothing is left, the fixed code is returned instead.
        code = std::string(trim_unicode_whitespace(utf8_prefix_scalars(code, kMaxDeviceErrorScalars)));
        return fail(code.empty() ? std::string("device_authorization_failed") : code);
    }

    auto verification = read_optional_xai_text(body, "verification_uri");
    // Either key is accepted for the address; verification_uri wins when both hold text.
    if (verification.empty()) verification = read_optional_xai_text(body, "verification_url");
    device.verification_uri = TRY(require_trusted_xai_endpoint(verification));
    device.verification_uri_complete = read_optional_xai_text(body, "verification_uri_complete");
    // This address is optional, but one that is present and refused fails the whole request
    // instead of being dropped.
    if (!device.verification_uri_complete.empty())
        TRY(require_trusted_xai_endpoint(device.verification_uri_complete));
    device.device_code = TRY(read_required_xai_text(body, "device_code", "device_authorization_failed"));
    device.user_code = TRY(read_required_xai_text(body, "user_code", "device_authorization_failed"));
    device.expires_in_seconds = read_xai_seconds(body, "expires_in", kXaiDefaultDeviceExpirySeconds);
    device.interval_seconds = read_xai_seconds(body, "interval", kXaiDefaultPollIntervalSeconds);
    return device;
}

// Makes one request and does not wait; pausing between polls and stopping at the expiry are left
// to the caller. Each outcome, transport errors included, comes back as one of the three variants.
XaiDeviceTokenOutcome poll_xai_device_token(const XaiAuthorizationClient& client, XaiAuthorizationTransport& transport,
                                            const XaiDeviceAuthorization& device, std::uint64_t interval_seconds) {
    using namespace xai_device_token;
    // The endpoint is checked again on each poll, because the device record comes from the caller
    // and the device code is about to be sent there.
    auto endpoint = require_trusted_xai_endpoint(device.token_endpoint);
    if (!endpoint) return Failed{endpoint.error(), {}};
    auto answer = transport.send(client, {*endpoint,
                                          {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                           {"client_id", xai_oauth_client_id()},
                                           {"device_code", device.device_code}},
                                          true});
    if (!answer) return Failed{answer.error(), {}};
    auto body = parse_xai_json_object(answer->body, "token_exchange_failed");
    if (!body) return Failed{body.error(), {}};
    // A success status without an access token is not accepted as a login. It falls through to the
    // error code, so a 200 with "authorization_pending" still counts as pending.
    if (answer->status >= 200 && answer->status <= 299 && !read_optional_xai_text(*body, "access_token").empty()) {
        // A login without a refresh token is refused, as refresh_xai_oauth_token could not renew
        // it later.
        if (read_optional_xai_text(*body, "refresh_token").empty()) return Failed{"refresh_token_missing", {}};
        return Authorized{std::move(*body)};
    }
    auto code = read_optional_xai_text(*body, "error");
    if (code.empty()) code = "token_exchange_failed";
    const auto interval = std::max<std::uint64_t>(interval_seconds, 1);
    if (code == "slow_down") {
        // At the largest value, adding 1 would wrap to 0 and remove the wait. Otherwise 5 becomes
        // 6, and the cap then limits the result.
        const auto widened = interval == std::numeric_limits<std::uint64_t>::max() ? interval : interval + 1;
        return Pending{std::min(widened, kXaiSlowDownIntervalCap), true};
    }
    if (code == "authorization_pending") return Pending{interval, false};
    return Failed{std::move(code), read_optional_xai_text(*body, "error_description")};
}

XaiRefreshOutcome refresh_xai_oauth_token(const XaiAuthorizationClient& client, XaiAuthorizationTransport& transport,
                                          std::string_view refresh_token, std::string_view token_endpoint) {
    using namespace xai_refresh;
    // A blank token ends here without a request, and a new login is asked for.
    if (trim_unicode_whitespace(refresh_token).empty()) return ReauthenticationRequired{"refresh_token_missing"};
    auto endpoint = require_trusted_xai_endpoint(token_endpoint);
    // Status 0 marks a failure without an HTTP answer; failures further down carry the real
    // status.
    if (!endpoint) return Failed{endpoint.error(), 0};
    auto answer = transport.send(client, {*endpoint,
                                          {{"grant_type", "refresh_token"},
                                           {"client_id", xai_oauth_client_id()},
                                           {"refresh_token", std::string(refresh_token)}},
                                          true});
    if (!answer) return Failed{answer.error(), 0};
    auto body = parse_xai_json_object(answer->body, "refresh_failed");
    // An unreadable body does not end the refresh yet: its members read as empty, so 403, 400 and
    // 401 are still sorted by status and get their fallback texts.
    const auto member = [&](std::string_view name) { return body ? read_optional_xai_text(*body, name) : ""; };
    const auto status = answer->status;
    if (status == 403) {
        auto description = member("error_description");
        return AccessDenied{description.empty() ? std::string("xai_oauth_tier_denied") : description};
    }
    if (status == 400 || status == 401) {
        auto code = member("error");
        return ReauthenticationRequired{code.empty() ? std::string("xai_refresh_failed") : code};
    }
    if (!body) return Failed{"refresh_failed", status};
    if (status >= 200 && status <= 299 && !member("access_token").empty()) {
        // The answer may leave out the refresh token when the old one stays in use. The old one is
        // put into the body, so whoever stores the result does not lose it.
        if (member("refresh_token").empty()) (*body)["refresh_token"] = std::string(refresh_token);
        return Refreshed{std::move(*body)};
    }
    // What arrives here is another error status or a success without an access token. The status
    // goes along, so the caller can tell the two apart.
    auto code = member("error");
    return Failed{code.empty() ? std::string("refresh_failed") : code, status};
}

}  // namespace orvel
