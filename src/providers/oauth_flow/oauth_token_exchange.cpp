/*
 * Trades an authorization code for tokens and shapes the answer for storage.
 * exchange_provider_oauth_code checks the endpoint, builds the form body, sends it with retries
 * and returns the parsed JSON of a successful answer. normalize_oauth_token_response is a separate
 * step for the caller: it checks that JSON and adds the "_orvel" member, using the route that
 * resolve_oauth_token_route derives from the provider name. Both steps work from the same pending
 * login record and keep no state between calls.
 */
#include "providers/oauth_flow/oauth_token_exchange.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/http_client.h"
#include "core/parsed_url.h"
#include "providers/oauth_flow/provider_oauth_preset.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_error_text.h"
#include "providers/xai/xai_oauth_settings.h"

namespace orvel {

namespace {

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// False for a missing key, a value that is not a string, or white space alone, so callers need no
// type checks of their own.
bool has_usable_text(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return false;
    auto found = value.find(key);
    return found != value.end() && found->is_string() && !is_blank(found->get_ref<const std::string&>());
}

// A positive JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> positive_expiry(const nlohmann::json& response) {
    if (!response.is_object()) return std::nullopt;
    auto found = response.find("expires_in");
    if (found == response.end()) return std::nullopt;
    return json_positive_int64(*found);
}

// Secrets of this login that a careless or hostile endpoint might echo back.
std::vector<std::string> login_secrets(const ProviderOAuthPendingSecret& pending, std::string_view code) {
    // The secrets are collected before the request is sent so that every later message built from
    // the response can be redacted with them. An absent client secret becomes an empty candidate
    // and drops out at the length test.
    std::vector<std::string> candidates = {std::string(code), pending.code_verifier,
                                           pending.client_secret.value_or("")};
    std::vector<std::string> secrets;
    for (auto& secret : candidates) {
        // Hiding a very short value would only mangle the text around it.
        if (trim_unicode_whitespace(secret).size() >= 8) secrets.push_back(std::move(secret));
    }
    return secrets;
}

}  // namespace

Result<std::string> resolve_oauth_token_route(std::string_view provider) {
    // Only ASCII letters are folded, which is enough because the words searched for below are
    // ASCII names.
    std::string lowered(provider);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // An empty word must not match: find would report it at position 0, and an empty xAI domain
    // would then send a name such as "openai" to "grok".
    auto has = [&](std::string_view word) { return !word.empty() && lowered.find(word) != std::string::npos; };
    // The order decides names that hold several words: "openrouter-claude" gives "openrouter", not
    // "anthropic".
    if (has("openrouter")) return std::string("openrouter");
    if (has("anthropic") || has("claude")) return std::string("anthropic");
    if (has("gemini") || has("google")) return std::string("gemini");
    if (has("grok") || has("xai") || has(xai_oauth_domain())) return std::string("grok");
    if (has("openai")) return std::string("openai");
    return fail("ORVEL Core provider route is unsupported");
}

Result<nlohmann::json> normalize_oauth_token_response(const ProviderOAuthPendingSecret& pending,
                                                      const nlohmann::json& response) {
    // Checked before the route, so a response without an access token gives the same error for any
    // provider, even an unsupported one.
    if (!has_usable_text(response, "access_token")) return fail(std::string(kOAuthTokenMissingAccessToken));
    auto route = TRY(resolve_oauth_token_route(pending.provider));
    const auto expires_in = positive_expiry(response);
    // The other routes accept a response without a refresh token or expiry; the payload then
    // simply has no "expiresAt".
    if (route == "openai") {
        if (!has_usable_text(response, "refresh_token"))
            return fail("OpenAI Codex token exchange did not include a refresh token.");
        if (!expires_in) return fail("OpenAI Codex token exchange did not include a positive expiry.");
    }
    if (!response.is_object()) return fail("OAuth token response must be a JSON object.");

    using namespace std::chrono;
    // One clock reading serves both "obtainedAt" and "expiresAt", so the two differ by exactly the
    // lifetime the provider gave.
    const auto obtained = floor<milliseconds>(system_clock::now());
    nlohmann::json meta = nlohmann::json::object();
    meta["provider"] = route;
    // Endpoint and client are stored next to the token, so the payload itself tells where and for
    // which client it was issued.
    meta["tokenUrl"] = pending.token_url;
    meta["clientId"] = pending.client_id;
    if (pending.client_secret && !is_blank(*pending.client_secret)) meta["clientSecret"] = *pending.client_secret;
    meta["obtainedAt"] = format_rfc3339_utc_millis(obtained);
    // An expiry past the year 9999 cannot be written; the token is kept without one.
    constexpr std::int64_t latest_second = 253402300799;  // 9999-12-31T23:59:59Z
    const auto obtained_second = duration_cast<seconds>(obtained.time_since_epoch()).count();
    // Comparing with the remaining seconds avoids an addition that could overflow for a huge
    // expiry. If the token was obtained at second 1700000000, the largest lifetime accepted is
    // 253402300799 - 1700000000 = 251702300799.
    if (expires_in && *expires_in <= latest_second - obtained_second)
        meta["expiresAt"] = format_rfc3339_utc_millis(obtained + seconds(*expires_in));
    // Works on a copy, so the caller's response stays as it was. A "_orvel" member sent by the
    // provider is overwritten.
    auto payload = response;
    payload["_orvel"] = std::move(meta);
    return payload;
}

std::string provider_oauth_token_request_body(const ProviderOAuthPendingSecret& pending, std::string_view code) {
    // A vector of pairs keeps the fields in the order written here; a map would sort them by key.
    std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "authorization_code"},
                                                               {"client_id", pending.client_id},
                                                               {"code", std::string(code)},
                                                               {"code_verifier", pending.code_verifier},
                                                               {"redirect_uri", pending.redirect_uri}};
    // A blank secret is left out rather than sent empty, so the request looks like that of a
    // client without a secret.
    if (pending.client_secret && !is_blank(*pending.client_secret))
        fields.emplace_back("client_secret", *pending.client_secret);
    if (pending.include_code_challenge_in_token) {
        fields.emplace_back("code_challenge", pending.code_challenge);
        fields.emplace_back("code_challenge_method", "S256");
    }
    // Extra parameters are appended after the standard fields and do not replace a field of the
    // same name.
    for (const auto& param : pending.extra_token_params)
        if (!is_blank(param.key)) fields.emplace_back(param.key, param.value);
    std::string body;
    for (const auto& [key, value] : fields)
        body += (body.empty() ? "" : "&") + form_urlencode(key) + "=" + form_urlencode(value);
    return body;
}

Result<nlohmann::json> exchange_provider_oauth_code(const ProviderOAuthPendingSecret& pending, std::string_view code) {
    // Has to come before anything is sent, since the body carries the code, the verifier and
    // possibly the client secret.
    TRY(check_oauth_token_endpoint(pending.token_url));
    const auto secrets = login_secrets(pending, code);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = pending.token_url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = provider_oauth_token_request_body(pending, code);
    request.connect_timeout = std::chrono::seconds(15);
    request.total_timeout = std::chrono::seconds(30);
    request.max_body_bytes = 1 << 20;

    constexpr int max_attempts = 3;
    // Only a starting value: the loop runs at least once and overwrites it.
    Result<platform::HttpResponse> response = fail(std::string());
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        // An HTTP error status still counts as a response and ends the loop; only a failed
        // transport is tried again.
        response = platform::send(request);
        if (response) break;
        // The pause grows with the attempt, 250 ms and then 500 ms, and is skipped after the last
        // one. It blocks the calling thread.
        if (attempt < max_attempts) std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    }
    if (!response)
        return fail(fmt::format("Unable to exchange OAuth code after {} attempts: {}", max_attempts, response.error()));

    const auto status = platform::http_reason_phrase(response->status);
    // Parsing comes before the status test because error answers are read as JSON too. A body that
    // is not JSON fails even with a success status.
    auto parsed = parse_json_strict(response->body);
    if (!parsed)
        return fail(fmt::format("OAuth token response was not JSON ({}): {}", status,
                                redact_secret_values(parsed.error(), secrets)));
    if (response->is_success()) return std::move(*parsed);

    // Tolerates any JSON shape, so an error body that is an array or holds a numeric "error" leads
    // to the general message.
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        if (!parsed->is_object()) return std::nullopt;
        auto found = parsed->find(key);
        if (found == parsed->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    // With error "invalid_grant" and description "Code expired" the message starts "invalid_grant:
    // Code expired". Identical texts are shown once.
    const auto error = text_member("error");
    const auto description = text_member("error_description");
    std::string message = "OAuth token exchange failed.";
    if (error && description && *error != *description)
        message = *error + ": " + *description;
    else if (error)
        message = *error;
    else if (description)
        message = *description;
    // The provider's own words may echo what it was sent.
    return fail(fmt::format("{} ({})", redact_secret_values(message, secrets), status));
}

}  // namespace orvel
