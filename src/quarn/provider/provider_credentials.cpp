/*
 * Turns a stored provider credential into the settings of a provider call.
 * build_provider_client_settings is the common end of every path: it checks the route, method and
 * reference, then reads an API key straight from the store or goes through load_oauth_credential.
 * That function takes a lock for the reference, reads the stored token JSON and, when it is near
 * expiry, has refresh_provider_oauth_token fetch a new one and writes it back before returning.
 * The token JSON carries its own "_orvel" object, which binds it to a route and supplies the
 * endpoint, client id and times for the next refresh.
 */
#include "quarn/provider/provider_credentials.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/base64url.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "core/parsed_url.h"
#include "providers/oauth_flow/provider_oauth_preset.h"
#include "providers/xai/xai_authorization_client.h"
#include "providers/xai/xai_oauth_settings.h"
#include "quarn/provider/json_member.h"
#include "quarn/provider/provider_routes.h"
#include "quarn/provider/secret_redaction.h"

namespace orvel::quarn {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Years 0000 to 9999: what an RFC 3339 time stamp can write.
constexpr std::int64_t kEarliestSeconds = -62167219200;
// Both ends belong to the range: load_stored_oauth_expiry accepts 253402300799 and refuses
// 253402300800.
constexpr std::int64_t kLatestSeconds = 253402300799;

// Gives nullptr both when "_orvel" is missing and when it is not an object, so a malformed
// "_orvel" reads like a token without metadata and callers need a single null test.
const json* metadata_member(const json& token, std::string_view key) {
    const json* metadata = json_member(token, "_orvel");
    return metadata && metadata->is_object() ? json_member(*metadata, key) : nullptr;
}

// Reads a JSON integer of either sign; null, a string or a fraction such as 3600.5 gives nullopt.
std::optional<std::int64_t> signed_integer(const json* value) {
    if (!value) return std::nullopt;
    // Tested before is_number_integer, which is also true for unsigned values: without this branch
    // a value above the int64 maximum, such as 9223372036854775808, would wrap to a negative
    // number.
    if (value->is_number_unsigned()) {
        auto raw = value->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// Adds seconds to a time, or gives nullopt when the sum would leave the years 0000 to 9999, which
// format_rfc3339_utc_millis could not write as a time stamp.
std::optional<SysMillis> plus_seconds(SysMillis at, std::int64_t amount) {
    // Rounds down rather than toward zero, so times before 1970 are measured by the same rule.
    // Only the range test uses the rounded value; the sum keeps the milliseconds of the input.
    auto base = std::chrono::floor<seconds>(at).time_since_epoch().count();
    // The amount is moved to the other side of the comparison so that a huge value cannot overflow
    // the addition. With amount 3600 the limit is 253402300799 - 3600 = 253402297199, and a base
    // one second later is refused.
    if ((amount > 0 && base > kLatestSeconds - amount) || (amount < 0 && base < kEarliestSeconds - amount))
        return std::nullopt;
    return at + seconds(amount);
}

std::optional<std::string> string_member(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// For members where a blank value is as useless as a missing one, such as tokens: both give
// nullopt, and surrounding whitespace is removed from what is returned.
std::optional<std::string> non_blank_trimmed_string(const json* value) {
    auto text = string_member(value);
    if (!text) return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> host_of(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host) return std::nullopt;
    return parsed->host;
}

// The refresh token and client secret travel only to the route's own
// authorization server, never to an address read from stored data alone.
Status check_refresh_endpoint(ProviderRoute route, std::string_view url) {
    // Each refusal below uses this one text, so the address taken from stored data does not appear
    // in the error.
    static constexpr std::string_view kUntrusted = "OAuth refresh endpoint is not trusted";
    // Applies to every route, ahead of the narrower tests for xai and openai.
    if (!check_oauth_token_endpoint(url)) return fail(std::string(kUntrusted));
    if (route == ProviderRoute::xai) {
        if (!require_trusted_xai_endpoint(url)) return fail(std::string(kUntrusted));
    } else if (route == ProviderRoute::openai) {
        auto expected = host_of(openai_authorization_base_url());
        // A missing expected host is refused first; otherwise two URLs without a host would
        // compare equal as two empty optionals.
        if (!expected || host_of(url) != expected) return fail(std::string(kUntrusted));
    }
    return {};
}

// The fallback when a stored token names no "tokenUrl". Routes other than openai and xai have
// none, so their tokens can be refreshed only if the metadata brings an endpoint.
std::optional<std::string> default_token_endpoint(ProviderRoute route) {
    if (route == ProviderRoute::openai) return openai_authorization_base_url() + "/oauth/token";
    if (route == ProviderRoute::xai) return xai_authorization_base_url() + std::string(kXaiTokenPath);
    return std::nullopt;
}

// The matching fallback for "clientId"; a nullopt here makes refresh_provider_oauth_token fail
// before anything is sent.
std::optional<std::string> default_client_id(ProviderRoute route) {
    if (route == ProviderRoute::openai) return openai_oauth_client_id();
    if (route == ProviderRoute::xai) return xai_oauth_client_id();
    return std::nullopt;
}

// Performs the OAuth refresh grant as a form POST and returns the answer only if it is a JSON
// object with a success status. The caller must have checked the endpoint already and must list in
// secrets each value that may not show up in an error text.
Result<json> exchange_refresh_token(const std::string& endpoint, const std::string& client_id,
                                    std::string_view refresh_token, const std::optional<std::string>& client_secret,
                                    const std::vector<std::string>& secrets) {
    std::vector<std::pair<std::string, std::string>> fields{
        {"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", std::string(refresh_token)}};
    // A blank secret is left out altogether, so that a client without one does not send an empty
    // "client_secret" field.
    if (client_secret && !trim_unicode_whitespace(*client_secret).empty())
        fields.push_back({"client_secret", *client_secret});
    platform::HttpRequest http;
    http.method = "POST";
    http.url = endpoint;
    http.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    http.body = xai_form_encode(fields);
    http.connect_timeout = seconds(15);
    http.total_timeout = seconds(30);
    // A token answer is small; 1 MiB bounds what a misbehaving server can make this process hold.
    http.max_body_bytes = 1024 * 1024;
    auto sent = platform::send(http);
    if (!sent) {
        // An oversized body gets its own message, told apart from other transport failures only by
        // the start of the error text. That wording must stay in step with platform::send.
        if (sent.error().starts_with("HTTP response body exceeds")) return fail("Unable to read OAuth refresh response");
        return fail(redact_secret_values("OAuth refresh failed: " + sent.error(), secrets));
    }
    const std::string status_text = platform::http_reason_phrase(sent->status);
    auto body = TRY(read_provider_json(sent->body));
    // Comes before the status test because the error members can be read only from JSON. An HTML
    // page sent with status 502 is therefore reported as a non-JSON response, with the status text
    // added.
    if (body.is_discarded()) return fail("OAuth refresh returned non-JSON response (" + status_text + ")");
    // The server's "error_description" is preferred, then its "error", then the general text. The
    // server may echo what it was sent, so the finished message goes through redaction.
    if (!sent->is_success()) {
        std::string detail = "OAuth refresh failed";
        if (auto description = string_member(json_member(body, "error_description")))
            detail = *description;
        else if (auto error = string_member(json_member(body, "error")))
            detail = *error;
        return fail(redact_secret_values(detail + " (" + status_text + ")", secrets));
    }
    // Valid JSON such as an array or a number would pass the tests above, but
    // refresh_provider_oauth_token adds members to the result and needs an object.
    if (!body.is_object()) return fail("OAuth refresh response is invalid");
    return body;
}

// The xai counterpart of exchange_refresh_token: the grant is made by refresh_xai_oauth_token, and
// its outcome variant is turned here into either the token JSON or a redacted message that tells
// the user what to do.
Result<json> exchange_xai_refresh_token(std::string_view refresh_token, const std::string& endpoint,
                                        const std::vector<std::string>& secrets) {
    auto client = TRY(create_xai_authorization_client());
    HttpXaiAuthorizationTransport transport;
    auto outcome = refresh_xai_oauth_token(client, transport, refresh_token, endpoint);
    if (auto* refreshed = std::get_if<xai_refresh::Refreshed>(&outcome)) return std::move(refreshed->token);
    std::string text;
    if (auto* again = std::get_if<xai_refresh::ReauthenticationRequired>(&outcome))
        text = "The xAI session is no longer renewable. Sign in to xAI again. (" + again->code + ")";
    else if (auto* denied = std::get_if<xai_refresh::AccessDenied>(&outcome))
        text = "Your xAI plan does not cover this request. (" + denied->message + ")";
    else if (auto* failed = std::get_if<xai_refresh::Failed>(&outcome))
        text = "xAI session refresh could not complete. (" + failed->code + "; status " +
               std::to_string(failed->status) + ")";
    return fail(redact_secret_values(text, secrets));
}

// One refresh at a time per credential: with rotating refresh tokens a second,
// concurrent refresh would spend a token the first has already replaced.
std::shared_ptr<std::mutex> credential_refresh_lock(const std::string& reference) {
    static std::mutex guard;
    // Weak pointers let a mutex go once its last holder is done, while the map keeps its slot for
    // the next use of the same reference.
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    // Covers the lookup and the creation together; otherwise two threads could each make a mutex
    // for the same reference and refresh side by side.
    std::lock_guard lock(guard);
    auto& slot = locks[reference];
    auto existing = slot.lock();
    if (existing) return existing;
    auto created = std::make_shared<std::mutex>();
    slot = created;
    return created;
}

// Returns a usable access token for the reference, refreshing the stored one when needed. The
// credential lock is held from the read to the write-back, network exchange included, so a thread
// that waited reads the refreshed token and normally has no need to refresh again.
Result<std::string> load_oauth_credential(ProviderRoute route, const std::string& reference,
                                          ProviderCredentialStore& store, const Clock& clock) {
    // Declared before the guard so that it is destroyed after it: the shared pointer keeps the
    // mutex alive until it has been unlocked.
    auto lock_handle = credential_refresh_lock(reference);
    std::lock_guard refresh_lock(*lock_handle);
    const std::string stored = TRY(store.load(kProviderOAuthTokenService, reference));
    // The last argument turns exceptions off, so broken text arrives as a discarded value and
    // becomes an ordinary failure.
    auto token = json::parse(stored, nullptr, false);
    if (token.is_discarded()) return fail("Stored ORVEL Core OAuth token payload is invalid");
    // Done before the token is used at all, so a token bound to one route is neither returned for
    // another nor sent to its server.
    TRY(check_oauth_token_route_binding(route, token));
    auto access_token = non_blank_trimmed_string(json_member(token, "access_token"));
    if (!access_token) return fail("Stored ORVEL Core OAuth token payload has no access token");
    auto expiry = TRY(load_stored_oauth_expiry(token));
    const auto now = std::chrono::floor<milliseconds>(clock.now());
    // A token without any known expiry is used as it is. Otherwise more than 60 seconds must
    // remain: at 12:00:00 an expiry of 12:01:00 is refreshed, while 12:01:00.001 is still
    // returned.
    if (!expiry || *expiry > now + kOAuthRefreshSkew) return *access_token;

    auto refresh_token = non_blank_trimmed_string(json_member(token, "refresh_token"));
    if (!refresh_token) return fail("Stored ORVEL Core OAuth token is expired and cannot be refreshed");
    json refreshed = TRY(refresh_provider_oauth_token(route, token, *refresh_token, *access_token, clock));
    TRY(check_oauth_token_route_binding(route, refreshed));
    auto new_access_token = non_blank_trimmed_string(json_member(refreshed, "access_token"));
    if (!new_access_token) return fail("OAuth refresh response has no access token");
    // Written back before the new token is handed out, since the server may have replaced the
    // refresh token and the old record could then no longer be renewed. A failed write fails the
    // call.
    TRY(store.store(kProviderOAuthTokenService, reference, to_compact_json(refreshed)));
    return *new_access_token;
}

}  // namespace

// An empty optional means that the expiry is unknown, which load_oauth_credential treats as not
// expired; a value that is present but out of range or not a readable time is an error instead.
Result<std::optional<SysMillis>> load_stored_oauth_expiry(const nlohmann::json& token) {
    const json* metadata = json_member(token, "_orvel");
    const json* candidate = nullptr;
    // The presence of "expiresAt" decides, not its value: with "expiresAt" null and "expires_at"
    // 1700000000, the latter is not looked at and the search goes on with "obtainedAt" and
    // "expires_in".
    if (metadata && metadata->is_object() && metadata->contains("expiresAt"))
        candidate = &metadata->at("expiresAt");
    else
        candidate = json_member(token, "expires_at");
    if (auto seconds_value = signed_integer(candidate)) {
        // Must come before the conversion to SysMillis, as multiplying an unchecked number of
        // seconds by 1000 could overflow.
        if (*seconds_value < kEarliestSeconds || *seconds_value > kLatestSeconds)
            return fail("Stored OAuth expiry is invalid");
        return std::optional<SysMillis>(SysMillis(seconds(*seconds_value)));
    }
    if (candidate && candidate->is_string()) {
        auto parsed = parse_rfc3339(candidate->get_ref<const std::string&>());
        if (!parsed) return fail("Stored OAuth expiry is invalid");
        return std::optional<SysMillis>(*parsed);
    }
    auto expires_in = signed_integer(json_member(token, "expires_in"));
    auto obtained_at = string_member(metadata_member(token, "obtainedAt"));
    if (!expires_in || !obtained_at) return std::optional<SysMillis>();
    auto obtained = parse_rfc3339(*obtained_at);
    if (!obtained) return fail("Stored OAuth acquisition time is invalid");
    // For example, obtained at 2024-01-01T00:00:00Z with "expires_in" 3600 gives
    // 2024-01-01T01:00:00Z.
    auto expiry = plus_seconds(*obtained, *expires_in);
    if (!expiry) return fail("Stored OAuth expiry is invalid");
    return std::optional<SysMillis>(*expiry);
}

// A token that names no provider passes; the first refresh writes the provider into it, and from
// then on it is bound.
Status check_oauth_token_route_binding(ProviderRoute route, const nlohmann::json& token) {
    auto provider = string_member(metadata_member(token, "provider"));
    if (provider && *provider != provider_route_canonical_id(route))
        return fail("Stored OAuth token is bound to a different provider route");
    return {};
}

// Settles the endpoint and client id from the token's metadata or the route's defaults, makes the
// exchange, then merges the old metadata into the answer. The result is only returned; storing it
// is left to the caller.
Result<nlohmann::json> refresh_provider_oauth_token(ProviderRoute route, const nlohmann::json& token,
                                                    std::string_view refresh_token, std::string_view access_token,
                                                    const Clock& clock) {
    auto endpoint = string_member(metadata_member(token, "tokenUrl"));
    if (!endpoint) endpoint = default_token_endpoint(route);
    if (!endpoint) return fail("OAuth refresh endpoint is unavailable");
    auto client_id = string_member(metadata_member(token, "clientId"));
    if (!client_id) client_id = default_client_id(route);
    if (!client_id) return fail("OAuth refresh client id is unavailable");
    // Has to stay ahead of both exchanges: the endpoint may come from stored data, and the refresh
    // token must not leave before it has been checked.
    TRY(check_refresh_endpoint(route, *endpoint));
    auto client_secret = string_member(metadata_member(token, "clientSecret"));
    // The client secret goes out in the same form, so it is kept out of error texts too.
    std::vector<std::string> secrets{std::string(refresh_token), std::string(access_token)};
    if (client_secret) secrets.push_back(*client_secret);

    json response = route == ProviderRoute::xai
                        ? TRY(exchange_xai_refresh_token(refresh_token, *endpoint, secrets))
                        : TRY(exchange_refresh_token(*endpoint, *client_id, refresh_token, client_secret, secrets));

    // Servers that do not rotate refresh tokens leave the member out. Without this copy the stored
    // token could not be refreshed a second time.
    if (!response.contains("refresh_token")) response["refresh_token"] = std::string(refresh_token);
    // Read after the exchange, so the lifetime counts from the arrival of the answer: 12:00:00.250
    // with "expires_in" 3600 gives 13:00:00.250.
    const auto now = std::chrono::floor<milliseconds>(clock.now());
    std::optional<SysMillis> expiry;
    if (auto expires_in = signed_integer(json_member(response, "expires_in"))) expiry = plus_seconds(now, *expires_in);
    const json* old_metadata = json_member(token, "_orvel");
    // Starts from the old metadata so that members not set below, "clientSecret" among them,
    // survive for the next refresh.
    json metadata = old_metadata && old_metadata->is_object() ? *old_metadata : json::object();
    metadata["provider"] = std::string(provider_route_canonical_id(route));
    metadata["tokenUrl"] = *endpoint;
    metadata["clientId"] = *client_id;
    metadata["obtainedAt"] = format_rfc3339_utc_millis(now);
    if (expiry) metadata["expiresAt"] = format_rfc3339_utc_millis(*expiry);
    // Replaces an "_orvel" member the server may have sent, so the route binding and endpoint come
    // from this side only.
    response["_orvel"] = std::move(metadata);
    return response;
}

std::string openai_auth_claim_key() { return setting_or("ORVEL_OPENAI_AUTH_CLAIM_KEY", "https://api.openai.com/auth"); }

std::optional<std::string> extract_chatgpt_account_id(std::string_view access_token) {
    auto first_dot = access_token.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    auto rest = access_token.substr(first_dot + 1);
    // Takes the middle part of a header.payload.signature token. Without a second dot, find gives
    // npos and substr takes all that is left.
    auto payload = rest.substr(0, rest.find('.'));
    while (payload.ends_with('=')) payload.remove_suffix(1);
    auto decoded = base64url_decode(payload);
    if (!decoded) return std::nullopt;
    // A reader failure and text that is not JSON are folded into one discarded value, so both end
    // as nullopt below.
    auto claims = read_provider_json(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()))
                      .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (claims.is_discarded()) return std::nullopt;
    const json* auth = json_member(claims, openai_auth_claim_key());
    if (!auth) return std::nullopt;
    return non_blank_trimmed_string(json_member(*auth, "chatgpt_account_id"));
}

// Method must be exactly "oauth" or "api_key", and the reference must not be blank; both are
// settled before the store is touched. A TRY failure from the store or the refresh is passed on
// unchanged.
Result<ProviderClientSettings> build_provider_client_settings(std::string_view provider, std::string_view method,
                                                              const std::optional<std::string>& credential_ref,
                                                              ProviderCredentialStore& store, const Clock& clock) {
    const ProviderRoute route = TRY(parse_provider_route(provider));
    if (method != "oauth" && method != "api_key") return fail("ORVEL Core provider method must be api_key or oauth");
    auto reference = non_empty_trimmed(credential_ref ? std::optional<std::string_view>(*credential_ref) : std::nullopt);
    if (!reference) return fail("ORVEL Core provider credential reference is missing");
    const bool uses_oauth = method == "oauth";
    // The two kinds of credential live under different store services, so the same reference may
    // exist in both without a clash.
    std::string credential = uses_oauth ? TRY(load_oauth_credential(route, *reference, store, clock))
                                        : TRY(store.load(kProviderSecretService, *reference));
    if (trim_unicode_whitespace(credential).empty()) return fail("ORVEL Core provider credential is empty");
    ProviderClientSettings settings;
    // Needs the credential while it is still whole, so it must stay ahead of the move below. A
    // token without the claim leaves the account id empty and does not fail the call.
    if (route == ProviderRoute::openai && uses_oauth) settings.chatgpt_account_id = extract_chatgpt_account_id(credential);
    settings.credential = std::move(credential);
    settings.timeout = kProviderTimeout;
    settings.uses_oauth = uses_oauth;
    settings.route = route;
    return settings;
}

// Uses what the run recorded rather than the provider state of the moment, so a later change of
// provider does not alter a retried run. Both refusals come before any credential is read.
Result<ProviderClientSettings> restore_quarn_run_provider_snapshot(const QuarnRunProviderSnapshot& run,
                                                                   ProviderCredentialStore& store,
                                                                   const Clock& clock) {
    if (!run.provider || trim_unicode_whitespace(*run.provider).empty())
        return fail("Accepted Quarn run has no provider snapshot");
    if (run.privacy_policy != kRetrySafePrivacyPolicy)
        return fail("Accepted Quarn run has no retry-safe privacy snapshot");
    return build_provider_client_settings(*run.provider, run.provider_method, run.credential_ref, store, clock);
}

// All three conditions must hold together; a verified status alone is not enough when the provider
// is unconfigured or unavailable to the assistant.
Result<ProviderClientSettings> require_verified_quarn_provider(const ProviderState& state,
                                                               ProviderCredentialStore& store, const Clock& clock) {
    const bool verified_status =
        state.status == "verified" || state.status == "oauth_connected" || state.status == "legacy_verified";
    if (!state.configured || !state.assistant_available || !verified_status)
        return fail("ORVEL Core provider has not passed live verification");
    return build_provider_client_settings(state.provider, state.method, state.credential_ref, store, clock);
}

}  // namespace orvel::quarn
