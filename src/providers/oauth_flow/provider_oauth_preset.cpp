/*
 * Prepares the values an OAuth login starts from. resolve_provider_oauth_preset picks endpoints,
 * client and scopes, either built in for a known provider or taken from the user's input.
 * generate_oauth_login_values makes the state and the PKCE pair, and
 * build_provider_authorization_url joins both sets into the address for the sign-in page. The
 * verifier is not part of that address: only its challenge is, and the verifier follows in the
 * token request. check_oauth_token_endpoint guards custom presets here and is called again by the
 * code exchange.
 */
#include "providers/oauth_flow/provider_oauth_preset.h"

#include <cctype>

#include "core/base64url.h"
#include "core/ids.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/parsed_url.h"
#include "providers/provider_connection_utilities.h"
#include "providers/xai/xai_oauth_settings.h"

namespace orvel {

namespace {

constexpr std::string_view kDefaultScopes = "openid profile email offline_access";
constexpr std::string_view kXaiDefaultScopes = "openid profile email offline_access grok-cli:access api:access";

// Expects text already in lower case. The domain is tested for emptiness because an empty search
// text would match every provider.
bool is_xai_oauth_provider(std::string_view lowered) {
    const auto domain = xai_oauth_domain();
    return lowered.find("grok") != std::string_view::npos || lowered.find("xai") != std::string_view::npos ||
           (!domain.empty() && lowered.find(domain) != std::string_view::npos);
}

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

std::string openai_authorization_base_url() {
    return base_url_setting_or("ORVEL_OPENAI_AUTH_BASE_URL", "https://auth.openai.com");
}

std::string openai_oauth_client_id() { return setting_or("ORVEL_OPENAI_OAUTH_CLIENT_ID", "app_0RVEL0SPUBL1CCL1ENT1DXYZ"); }

bool is_openai_oauth_provider(std::string_view provider) {
    return lower_ascii(provider).find("openai") != std::string::npos;
}

// Plain http passes only if the host is loopback and provider_oauth_allows_loopback_http() agrees;
// any other scheme fails.
Status check_oauth_token_endpoint(std::string_view token_url) {
    auto parsed = parse_url(token_url);
    if (!parsed) return fail("OAuth token URL is invalid: " + parsed.error());
    if (parsed->scheme == "https") return {};
    if (parsed->scheme == "http" && parsed->host && is_loopback_host(*parsed->host) &&
        provider_oauth_allows_loopback_http())
        return {};
    return fail("OAuth token URL must use https.");
}

Result<ProviderOAuthPreset> resolve_provider_oauth_preset(std::string_view provider, const ProviderInput& input) {
    const auto lowered = lower_ascii(provider);
    ProviderOAuthPreset preset;
    // Tested before the xAI branch, so a name that holds both words gets this preset.
    if (lowered.find("openai") != std::string::npos) {
        // Both endpoints come from one base, so overriding the setting moves them together and the
        // code is redeemed at the server that issued it.
        const auto base = openai_authorization_base_url();
        preset.auth_url = base + "/oauth/authorize";
        preset.token_url = base + "/oauth/token";
        preset.client_id = openai_oauth_client_id();
        preset.redirect_uri = "http://localhost:1455/auth/callback";
        preset.scopes = split_oauth_scopes(kDefaultScopes);
        // In OpenID Connect, prompt "login" and a max_age of 0 ask for a fresh sign-in instead of
        // reusing a browser session.
        preset.authorization_params = {{"id_token_add_organizations", "true"},
                                       {"codex_cli_simplified_flow", "true"},
                                       {"originator", "ombrel-summit"},
                                       {"prompt", "login"},
                                       {"max_age", "0"}};
        return preset;
    }
    if (is_xai_oauth_provider(lowered)) {
        const auto base = xai_authorization_base_url();
        preset.auth_url = base + "/oauth2/authorize";
        preset.token_url = base + "/oauth2/token";
        preset.client_id = xai_oauth_client_id();
        preset.redirect_uri = "http://127.0.0.1:56121/callback";
        // Custom scopes replace the default list entirely; they are not added to it.
        auto custom = non_empty_trimmed(input.oauth_scopes);
        preset.scopes = split_oauth_scopes(custom ? std::string_view(*custom) : kXaiDefaultScopes);
        // The nonce is made on each call, so two presets for the same provider are not equal.
        // Resolve once per login and keep the result.
        preset.authorization_params = {{"nonce", new_uuid_v4_hex()}, {"plan", "generic"}, {"referrer", "orvel-os"}};
        // The pending login record has a flag of the same name, which makes
        // provider_oauth_token_request_body repeat the challenge and its method.
        preset.include_code_challenge_in_token = true;
        return preset;
    }
    // The custom values are checked one after another, so the error names the first one missing.
    // The preset is filled only after the token endpoint has passed too.
    auto auth_url = non_empty_trimmed(input.oauth_auth_url);
    if (!auth_url) return fail("OAuth setup requires an authorization URL.");
    auto token_url = non_empty_trimmed(input.oauth_token_url);
    if (!token_url) return fail("OAuth setup requires a token URL.");
    auto client_id = non_empty_trimmed(input.oauth_client_id);
    if (!client_id) return fail("OAuth setup requires a client ID.");
    auto redirect_uri = non_empty_trimmed(input.oauth_redirect_uri);
    if (!redirect_uri) return fail("OAuth setup requires a redirect URI.");
    // The token request carries the code, the verifier and any client secret.
    TRY(check_oauth_token_endpoint(*token_url));
    preset.auth_url = *auth_url;
    preset.token_url = *token_url;
    preset.client_id = *client_id;
    preset.redirect_uri = *redirect_uri;
    // Unlike the four values above, the secret may be absent; the token request then leaves its
    // field out.
    preset.client_secret = non_empty_trimmed(input.oauth_client_secret);
    // Custom providers get no default scopes. Without input the list stays empty, and
    // build_provider_authorization_url omits the "scope" parameter.
    if (input.oauth_scopes) preset.scopes = split_oauth_scopes(*input.oauth_scopes);
    return preset;
}

// Splits at commas and Unicode white space; "openid, email" gives two scopes, since the empty
// piece between comma and space is dropped. Order and duplicates are kept.
std::vector<std::string> split_oauth_scopes(std::string_view text) {
    std::vector<std::string> scopes;
    std::string piece;
    auto flush = [&] {
        auto trimmed = trim_unicode_whitespace(piece);
        if (!trimmed.empty()) scopes.emplace_back(trimmed);
        piece.clear();
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // Decode one scalar to test it for white space; invalid bytes are kept as they are.
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size() || !is_valid_utf8(text.substr(i, length))) length = 1;
        const auto unit = text.substr(i, length);
        char32_t scalar = 0;
        if (length == 1) {
            scalar = lead;
        } else {
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three
            // or four bytes. E3 80 80 starts as 3, becomes 0xC0 and ends as 0x3000, the
            // ideographic space.
            scalar = lead & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(unit[k]) & 0x3F);
        }
        // The validity test matters for stray single bytes: a lone 0x85 would otherwise be read as
        // U+0085, which is white space, and split the scope.
        if (scalar == U',' || (is_valid_utf8(unit) && is_unicode_white_space(scalar)))
            flush();
        else
            piece.append(unit);
        i += length;
    }
    // Text does not have to end in a separator, so the last piece needs its own flush.
    flush();
    return scopes;
}

Result<std::string> build_provider_authorization_url(std::string_view auth_url, std::string_view client_id,
                                                     std::string_view redirect_uri,
                                                     const std::vector<std::string>& scopes, std::string_view state,
                                                     std::string_view code_challenge,
                                                     const std::vector<OAuthParam>& authorization_params) {
    auto url = parse_url(auth_url);
    if (!url) return fail("OAuth authorization URL is invalid: " + url.error());
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"client_id", std::string(client_id)}, {"redirect_uri", std::string(redirect_uri)}, {"response_type", "code"}};
    if (!scopes.empty()) {
        std::string joined;
        for (const auto& scope : scopes) joined += (joined.empty() ? "" : " ") + scope;
        pairs.emplace_back("scope", joined);
    }
    pairs.emplace_back("state", std::string(state));
    pairs.emplace_back("code_challenge", std::string(code_challenge));
    pairs.emplace_back("code_challenge_method", "S256");
    // Added after the fixed pairs without a check for repeats: a parameter named "state" would
    // appear a second time, not replace the first.
    for (const auto& param : authorization_params)
        if (!trim_unicode_whitespace(param.key).empty()) pairs.emplace_back(param.key, param.value);

    // Form encoding writes a space as "+" and a real plus as %2B, so every "+" left here is a
    // space. Scopes "openid email" thus become "openid%20email", which also reads correctly where
    // "+" is not decoded.
    auto encode = [](std::string_view text) {
        std::string out;
        for (char c : form_urlencode(text)) out += c == '+' ? std::string("%20") : std::string(1, c);
        return out;
    };
    std::string query;
    for (const auto& [key, value] : pairs) query += (query.empty() ? "" : "&") + encode(key) + "=" + encode(value);
    // Assigning the query replaces one that auth_url already had.
    url->query = query;
    return url->serialize();
}

// Takes the next n characters of one running sequence: first the source, then letters picked by
// the extra bytes. The counter belongs to the caller and carries on between groups, so each group
// continues where the last one ended.
std::string fill_login_code_group(std::string_view source, const std::array<std::uint8_t, 16>& extra,
                                  std::size_t& counter, std::size_t n) {
    std::string group;
    for (std::size_t i = 0; i < n; ++i) {
        char c = counter < source.size() ? source[counter]
                                         : kLoginCodeAlphabet[extra[(counter - source.size()) % 16] % 32];
        ++counter;
        // Characters outside the alphabet are mapped into it by value and position. The counter is
        // already advanced, so a '0' (48) read first gives (48 + 1) % 32 = 17, and the same
        // character further on gives another index.
        if (kLoginCodeAlphabet.find(c) == std::string_view::npos)
            c = kLoginCodeAlphabet[(static_cast<unsigned char>(c) + counter) % 32];
        group += c;
    }
    return group;
}

// Builds three groups of n joined by dashes, so n = 6 gives 20 characters. It has no randomness of
// its own: the same source and extra bytes give the same code.
std::string grouped_login_code_from(std::string_view source_hex_upper, const std::array<std::uint8_t, 16>& extra,
                                    std::size_t n) {
    std::size_t counter = 0;
    std::string code;
    for (int group = 0; group < 3; ++group) {
        if (group > 0) code += '-';
        code += fill_login_code_group(source_hex_upper, extra, counter, n);
    }
    return code;
}

std::string generate_grouped_login_code(std::size_t n) {
    std::string source;
    for (char c : new_uuid_v4_hex()) source += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The bytes of a second UUID v4: random apart from its version and variant bits.
    auto extra = random_array<16>();
    extra[6] = static_cast<std::uint8_t>((extra[6] & 0x0F) | 0x40);
    extra[8] = static_cast<std::uint8_t>((extra[8] & 0x3F) | 0x80);
    // With a 32-character source, n = 6 uses 18 of its characters and no extra bytes. n = 16 needs
    // 48, so the last 16 come from the extra bytes, one each.
    return grouped_login_code_from(source, extra, n);
}

// The hash covers the verifier's text as it is sent later, not bytes decoded from it; the server
// repeats the same calculation to compare.
std::string pkce_s256_code_challenge(std::string_view verifier) {
    const auto digest = sha256(verifier);
    return base64url_encode(std::span<const std::uint8_t>(digest));
}

OAuthLoginValues generate_oauth_login_values(std::string_view provider) {
    OAuthLoginValues values;
    if (is_openai_oauth_provider(provider)) {
        values.state = "oauth-" + lower_ascii(generate_grouped_login_code(6));
        // The dashes are dropped, which leaves 3 * 16 = 48 characters. PKCE asks for at least 43,
        // so a smaller group size could make the verifier too short.
        for (char c : generate_grouped_login_code(16))
            if (c != '-') values.code_verifier += c;
    } else {
        values.state = new_uuid_v4_hex();
        // Two identifiers are joined because a single one of 32 hex digits would fall below the
        // PKCE minimum.
        values.code_verifier = new_uuid_v4_hex() + new_uuid_v4_hex();
    }
    // Must come after the verifier is complete, since any later change to it would make the token
    // exchange fail.
    values.code_challenge = pkce_s256_code_challenge(values.code_verifier);
    return values;
}

}  // namespace orvel
