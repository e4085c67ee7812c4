#include <gtest/gtest.h>

#include <set>

#include "fixtures/scoped_environment.h"
#include "providers/oauth_flow/oauth_token_exchange.h"
#include "providers/oauth_flow/provider_oauth_preset.h"

namespace orvel {
namespace {

using testing::ScopedEnvironment;

TEST(AuthorizationUrl, EncodesSpacesAsPercent20PlusAsPercent2BAndKeepsTheFragment) {
    auto url = build_provider_authorization_url(
        "https://auth.example.test/oauth/authorize?old=1&x=y#frag", "client one", "http://localhost:1455/auth/callback",
        {"openid", "profile"}, "st+ate", "chal~lenge",
        {{"  ", "skipped"}, {" lead", "a b"}, {"plan", "generic"}});
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url,
              "https://auth.example.test/oauth/authorize?client_id=client%20one"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&response_type=code"
              "&scope=openid%20profile&state=st%2Bate&code_challenge=chal%7Elenge&code_challenge_method=S256"
              "&%20lead=a%20b&plan=generic#frag");
}

TEST(AuthorizationUrl, NoScopeParameterWithoutScopesAndParserErrorsArePrefixed) {
    auto url = build_provider_authorization_url("https://a.test/authorize", "c", "http://127.0.0.1:1/cb", {}, "s",
                                                "ch", {});
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->find("scope="), std::string::npos);
    auto invalid = build_provider_authorization_url("not a url", "c", "r", {}, "s", "ch", {});
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("OAuth authorization URL is invalid: ")) << invalid.error();
}

TEST(OAuthScopes, SplitAtWhiteSpaceAndCommas) {
    EXPECT_EQ(split_oauth_scopes("openid, profile  email"), (std::vector<std::string>{"openid", "profile", "email"}));
    EXPECT_EQ(split_oauth_scopes("openid,api:access"), (std::vector<std::string>{"openid", "api:access"}));
    EXPECT_EQ(split_oauth_scopes(" ,\t\u3000 "), std::vector<std::string>{});
    EXPECT_EQ(split_oauth_scopes("a\u00a0b"), (std::vector<std::string>{"a", "b"}));
}

TEST(Pkce, S256ChallengeOfTheRfc7636AppendixBVerifier) {
    EXPECT_EQ(pkce_s256_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GroupedLoginCode, DrawsFromTheAlphabetAndReplacesZeroAndOne) {
    std::array<std::uint8_t, 16> extra{};
    for (std::size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<std::uint8_t>(i * 37);
    // "0" at position 0 becomes alphabet[('0' + 1) % 32] = alphabet[17] = 'T';
    // "1" at position 1 becomes alphabet[('1' + 2) % 32] = alphabet[19] = 'V'.
    const std::string source = "01ABCDEF23456789ABCDEF0123456789";
    auto code = grouped_login_code_from(source, extra, 16);
    ASSERT_EQ(code.size(), 50u);
    EXPECT_EQ(code.substr(0, 4), "TVAB");
    EXPECT_EQ(code[16], '-');
    EXPECT_EQ(code[33], '-');
    // Positions 32.. come from the extra bytes: alphabet[(37 * k) % 256 % 32].
    EXPECT_EQ(code[34], kLoginCodeAlphabet[0]);
    EXPECT_EQ(code[35], kLoginCodeAlphabet[37 % 32]);

    for (int round = 0; round < 50; ++round) {
        auto six = generate_grouped_login_code(6);
        ASSERT_EQ(six.size(), 20u);
        for (std::size_t i = 0; i < six.size(); ++i) {
            if (i == 6 || i == 13)
                EXPECT_EQ(six[i], '-');
            else
                EXPECT_NE(kLoginCodeAlphabet.find(six[i]), std::string_view::npos) << six;
        }
    }
}

TEST(OAuthLoginValues, OpenAiUsesGroupedCodesOthersUseUuidHex) {
    auto openai = generate_oauth_login_values("My OPENAI proxy");
    EXPECT_EQ(openai.state.size(), 26u);
    EXPECT_TRUE(openai.state.starts_with("oauth-"));
    EXPECT_EQ(openai.code_verifier.size(), 48u);
    EXPECT_EQ(openai.code_verifier.find('-'), std::string::npos);
    EXPECT_EQ(openai.code_challenge, pkce_s256_code_challenge(openai.code_verifier));
    auto other = generate_oauth_login_values("OpenRouter");
    EXPECT_EQ(other.state.size(), 32u);
    EXPECT_EQ(other.code_verifier.size(), 64u);
    EXPECT_EQ(other.code_verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(OAuthPreset, SelectsByNameAndChecksCustomSettingsInOrder) {
    ProviderInput input;
    input.oauth_scopes = "custom scope";
    auto openai = resolve_provider_oauth_preset("Team OpenAI", input).value();
    EXPECT_EQ(openai.redirect_uri, "http://localhost:1455/auth/callback");
    EXPECT_EQ(openai.scopes.size(), 4u);
    EXPECT_FALSE(openai.include_code_challenge_in_token);
    EXPECT_EQ(openai.authorization_params.front().key, "id_token_add_organizations");

    input.oauth_scopes = "openid, api:access";
    auto xai = resolve_provider_oauth_preset("grok-proxy", input).value();
    EXPECT_EQ(xai.scopes, (std::vector<std::string>{"openid", "api:access"}));
    EXPECT_EQ(xai.redirect_uri, "http://127.0.0.1:56121/callback");
    EXPECT_TRUE(xai.include_code_challenge_in_token);
    EXPECT_NE(resolve_provider_oauth_preset("grok", input)->authorization_params[0].value,
              xai.authorization_params[0].value);  // a fresh nonce each time

    ProviderInput custom;
    struct Step { std::optional<std::string>* field; const char* value; const char* missing; };
    std::vector<Step> steps = {{&custom.oauth_auth_url, "https://id.test/authorize", "OAuth setup requires an authorization URL."},
                               {&custom.oauth_token_url, "https://id.test/token", "OAuth setup requires a token URL."},
                               {&custom.oauth_client_id, "client", "OAuth setup requires a client ID."},
                               {&custom.oauth_redirect_uri, "http://127.0.0.1:4000/cb", "OAuth setup requires a redirect URI."}};
    for (auto& step : steps) {
        *step.field = "   ";
        EXPECT_EQ(resolve_provider_oauth_preset("openrouter", custom).error(), step.missing);
        *step.field = step.value;
    }
    custom.oauth_client_secret = "  ";
    auto resolved = resolve_provider_oauth_preset("openrouter", custom).value();
    EXPECT_FALSE(resolved.client_secret);
    EXPECT_TRUE(resolved.scopes.empty());
}

TEST(OAuthPreset, CustomTokenEndpointMustBeHttps) {
    ProviderInput custom;
    custom.oauth_auth_url = "https://id.test/authorize";
    custom.oauth_client_id = "client";
    custom.oauth_redirect_uri = "http://127.0.0.1:4000/cb";
    struct Case { const char* token_url; const char* allow; bool accepted; };
    const Case cases[] = {
        {"https://id.test/token", "", true},
        {"http://id.test/token", "", false},
        {"http://id.test/token", "1", false},
        {"http://127.0.0.1:9/token", "", false},
        {"http://127.0.0.1:9/token", "1", true},
        {"http://localhost:9/token", "true", true},
        {"ftp://id.test/token", "1", false},
    };
    for (const auto& c : cases) {
        ScopedEnvironment allow("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", c.allow);
        custom.oauth_token_url = c.token_url;
        auto preset = resolve_provider_oauth_preset("Custom", custom);
        EXPECT_EQ(preset.has_value(), c.accepted) << c.token_url << " allow=" << c.allow;
        if (!preset && !c.accepted) {
            EXPECT_EQ(preset.error(), "OAuth token URL must use https.");
        }
    }
}

ProviderOAuthPendingSecret pending_for(std::string provider) {
    ProviderOAuthPendingSecret pending;
    pending.provider = std::move(provider);
    pending.owner_account_id = 7;
    pending.token_url = "https://id.test/token";
    pending.client_id = "client";
    pending.redirect_uri = "http://127.0.0.1:4000/cb";
    pending.code_verifier = "verifier";
    pending.code_challenge = "challenge";
    pending.state = "state";
    return pending;
}

TEST(TokenRequest, FormFieldsInOrderWithOptionalSecretChallengeAndExtras) {
    auto pending = pending_for("grok");
    pending.client_secret = " ";
    pending.include_code_challenge_in_token = true;
    pending.extra_token_params = {{" ", "skipped"}, {"audience", "a b+c"}};
    EXPECT_EQ(provider_oauth_token_request_body(pending, "co de"),
              "grant_type=authorization_code&client_id=client&code=co+de&code_verifier=verifier"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Fcb&code_challenge=challenge"
              "&code_challenge_method=S256&audience=a+b%2Bc");
    pending.client_secret = "s3cret";
    pending.include_code_challenge_in_token = false;
    pending.extra_token_params.clear();
    EXPECT_EQ(provider_oauth_token_request_body(pending, "c"),
              "grant_type=authorization_code&client_id=client&code=c&code_verifier=verifier"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Fcb&client_secret=s3cret");
}

TEST(TokenRoute, ResolvesByContainmentInOrder) {
    EXPECT_EQ(resolve_oauth_token_route("My-OpenRouter").value(), "openrouter");
    EXPECT_EQ(resolve_oauth_token_route("Claude Code").value(), "anthropic");
    EXPECT_EQ(resolve_oauth_token_route("Google AI").value(), "gemini");
    EXPECT_EQ(resolve_oauth_token_route("Grok / xAI").value(), "grok");
    EXPECT_EQ(resolve_oauth_token_route("OpenAI").value(), "openai");
    EXPECT_EQ(resolve_oauth_token_route("Mistral").error(), "ORVEL Core provider route is unsupported");
}

TEST(TokenNormalisation, RouteRulesAndMetadata) {
    struct Case {
        const char* provider;
        const char* response;
        const char* error;  // nullptr: accepted
        bool has_expiry;
    };
    const Case cases[] = {
        {"OpenAI", R"({"access_token":"a","refresh_token":"r","expires_in":3600})", nullptr, true},
        {"OpenAI", R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})",
         "OpenAI Codex token exchange did not include a positive expiry.", false},
        {"grok", R"({"access_token":"a","expires_in":3600.0})", nullptr, false},
        {"OpenAI", R"({"access_token":"a","refresh_token":"   ","expires_in":1})",
         "OpenAI Codex token exchange did not include a refresh token.", false},
        {"OpenAI", R"({"access_token":"a","refresh_token":"r","expires_in":0})",
         "OpenAI Codex token exchange did not include a positive expiry.", false},
        {"OpenAI", R"({"access_token":"a","refresh_token":"r","expires_in":"60"})",
         "OpenAI Codex token exchange did not include a positive expiry.", false},
        {"Anthropic", R"({"access_token":"a","expires_in":-5})", nullptr, false},
        {"Anthropic", R"({"access_token":" "})", "OAuth token payload did not include an access token.", false},
        {"Anthropic", R"(["access_token"])", "OAuth token payload did not include an access token.", false},
        {"Mistral", R"({"access_token":"a"})", "ORVEL Core provider route is unsupported", false},
        {"gemini", R"({"access_token":"a","expires_in":9223372036854775807})", nullptr, false},
    };
    for (const auto& c : cases) {
        auto pending = pending_for(c.provider);
        pending.client_secret = "  ";
        auto payload = normalize_oauth_token_response(pending, nlohmann::json::parse(c.response));
        if (c.error) {
            ASSERT_FALSE(payload) << c.provider << " " << c.response;
            EXPECT_EQ(payload.error(), c.error);
            continue;
        }
        ASSERT_TRUE(payload) << c.provider << " " << c.response << ": " << payload.error();
        const auto& meta = (*payload)["_orvel"];
        EXPECT_EQ(meta["tokenUrl"], "https://id.test/token");
        EXPECT_EQ(meta["clientId"], "client");
        EXPECT_FALSE(meta.contains("clientSecret"));
        EXPECT_EQ(meta["obtainedAt"].get<std::string>().size(), 24u);
        EXPECT_EQ(meta.contains("expiresAt"), c.has_expiry) << c.response;
        EXPECT_EQ((*payload)["access_token"], "a");
    }
    auto pending = pending_for("OpenAI");
    pending.client_secret = "sec";
    auto payload = normalize_oauth_token_response(
        pending, nlohmann::json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":60,"_orvel":1})"));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ((*payload)["_orvel"]["provider"], "openai");
    EXPECT_EQ((*payload)["_orvel"]["clientSecret"], "sec");
}

}  // namespace
}  // namespace orvel
