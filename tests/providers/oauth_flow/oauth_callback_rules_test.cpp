/*
 * Checks how the OAuth login flow reads URLs, first at the parser level and then at the level of
 * the rules built on it. Two tables of redirect and callback URLs feed both levels: the parser
 * tests compare `parse_url` with Node's URL parser on the same strings, and the rule tests check
 * the code or error that `extract_oauth_callback_code` gives for them. Generated URLs widen the
 * parser comparison. The last tests cover the cleaning of provider texts and the choice of action
 * for each navigation. The parser comparisons are skipped when the Node run yields no result; the
 * rule tests need no Node.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/json.h"
#include "platform/process.h"
#include "provider_setup/provider_oauth_navigation.h"
#include "providers/oauth_flow/oauth_callback_rules.h"
#include "core/parsed_url.h"
#include "test_paths.h"

namespace orvel {
namespace {

// Builds the pending login that callbacks are checked against. The tests vary only the redirect
// URI; provider and account are fixed filler, and the default state matches the "st-1" written
// into the callback URLs.
ProviderOAuthPendingSecret login(std::string redirect_uri, std::string state = "st-1") {
    ProviderOAuthPendingSecret pending;
    pending.provider = "grok";
    pending.owner_account_id = 7;
    pending.redirect_uri = std::move(redirect_uri);
    pending.state = std::move(state);
    return pending;
}

// Host, port and path all matter here: the callback rows differ from this value in one of them at
// a time to provoke the origin and path errors.
constexpr const char* kRedirect = "http://127.0.0.1:48213/cb";

// Redirect URIs: nullptr expected means the rules accept it.
struct RedirectCase {
    const char* redirect;
    const char* error;
};
// The rules see the parsed URL, not the typed text. "0x7f.1" is accepted because 0x7f is 127 and
// the final 1 fills the remaining three bytes, giving 127.0.0.1. Port 80 is refused as missing
// because the parser drops the default port of http. A bare "?" or "#" is refused even with
// nothing after it. Port 99999 exceeds 65535, so it fails in the parser, whose own message follows
// the prefix given here.
const RedirectCase redirect_cases[] = {
    {"http://LOCALHOST:48213/cb", nullptr},
    {"http://127.0.0.1:48213/cb", nullptr},
    {"http://0x7f.1:48213/cb", nullptr},
    {"http://127.1:48213/a/../cb", nullptr},
    {"  http://localhost:1455/auth/callback\t", nullptr},
    {"https://localhost:48213/cb", "OAuth redirect URI must use http on the local loopback interface."},
    {"http://[::1]:48213/cb", "OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app."},
    {"http://127.0.0.2:48213/cb", "OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app."},
    {"http://localhost.:48213/cb", "OAuth redirect URI host must be localhost or 127.0.0.1 for the installed app."},
    {"http://localhost:80/cb", "OAuth redirect URI must include an explicit loopback port."},
    {"http://localhost/cb", "OAuth redirect URI must include an explicit loopback port."},
    {"http://localhost:48213", "OAuth redirect URI must include an exact callback path."},
    {"http://localhost:48213/", "OAuth redirect URI must include an exact callback path."},
    {"http://localhost:48213/cb?", "OAuth redirect URI must not include query parameters or a fragment."},
    {"http://localhost:48213/cb#", "OAuth redirect URI must not include query parameters or a fragment."},
    {"http://localhost:48213/cb?x=1", "OAuth redirect URI must not include query parameters or a fragment."},
    {"mailto:someone", "OAuth redirect URI must use http on the local loopback interface."},
    {"http://localhost:99999/cb", "OAuth redirect URI is invalid: "},
    {"no scheme here", "OAuth redirect URI is invalid: "},
};

// Callbacks against kRedirect with state "st-1".
struct CallbackCase {
    const char* callback;
    const char* code;   // the expected code, or nullptr
    const char* error;  // the expected error (prefix for parser errors)
};
// Query values are form-decoded before they are compared: "a%2Bb" becomes "a+b", "a+b" becomes "a
// b", and "st%2D1" matches "st-1". State is checked before the provider's error, so a denial with
// a foreign state reports only the mismatch. A repeated state or code is refused even when both
// copies agree, whereas a repeated error takes the last value. An empty error still counts as an
// error, and a blank description falls back to the default sentence. A code of only blanks is
// refused, but " x " is returned untrimmed.
const CallbackCase callback_cases[] = {
    {"http://127.0.0.1:48213/cb?state=st-1&code=abc", "abc", nullptr},
    {"  http://127.0.0.1:48213/cb?code=a%2Bb&state=st-1&x=1  ", "a+b", nullptr},
    {"http://127.0.0.1:48213/cb?code=a+b&state=st%2D1", "a b", nullptr},
    {"http://127.0.0.1:48213/cb/../cb?code=%20x%20&state=st-1", " x ", nullptr},
    {"abc123", nullptr, "OAuth callback URL is invalid: "},
    {"orvel-oauth:opaque", nullptr, "OAuth callback URL did not include a loopback host."},
    {"http://localhost:48213/cb?state=st-1&code=abc", nullptr,
     "OAuth callback origin did not match the pending loopback transaction."},
    {"https://127.0.0.1:48213/cb?state=st-1&code=abc", nullptr,
     "OAuth callback origin did not match the pending loopback transaction."},
    {"http://127.0.0.1:48214/cb?state=st-1&code=abc", nullptr,
     "OAuth callback origin did not match the pending loopback transaction."},
    {"http://127.0.0.1/cb?state=st-1&code=abc", nullptr,
     "OAuth callback origin did not match the pending loopback transaction."},
    {"http://127.0.0.1:48213/cb/?state=st-1&code=abc", nullptr, "OAuth callback path mismatch. Expected /cb."},
    {"http://127.0.0.1:48213/CB?state=st-1&code=abc", nullptr, "OAuth callback path mismatch. Expected /cb."},
    {"http://127.0.0.1:48213/cb?state=st-1&code=abc#", nullptr, "OAuth callback must not include a fragment."},
    {"http://127.0.0.1:48213/cb?state=st-1&state=st-1&code=abc", nullptr,
     "OAuth callback state mismatch. The response was rejected; start a new ORVEL Core login."},
    {"http://127.0.0.1:48213/cb?code=abc", nullptr,
     "OAuth callback state mismatch. The response was rejected; start a new ORVEL Core login."},
    {"http://127.0.0.1:48213/cb?state=ST-1&code=abc", nullptr,
     "OAuth callback state mismatch. The response was rejected; start a new ORVEL Core login."},
    {"http://127.0.0.1:48213/cb?error=access_denied&state=other", nullptr,
     "OAuth callback state mismatch. The response was rejected; start a new ORVEL Core login."},
    {"http://127.0.0.1:48213/cb?state=st-1&error=access_denied", nullptr,
     "OAuth provider returned access_denied: The provider did not authorize this request."},
    {"http://127.0.0.1:48213/cb?state=st-1&error=&error_description=%20%20&code=abc", nullptr,
     "OAuth provider returned : The provider did not authorize this request."},
    {"http://127.0.0.1:48213/cb?state=st-1&error=x&error=denied%0A&error_description=No%09thanks", nullptr,
     "OAuth provider returned denied: Nothanks"},
    {"http://127.0.0.1:48213/cb?state=st-1&code=", nullptr,
     "OAuth callback did not include exactly one authorization code."},
    {"http://127.0.0.1:48213/cb?state=st-1&code=%20", nullptr,
     "OAuth callback did not include exactly one authorization code."},
    {"http://127.0.0.1:48213/cb?state=st-1&code=a&code=a", nullptr,
     "OAuth callback did not include exactly one authorization code."},
};

// Runs Node's URL parser over the texts; the oracle of every parse this file relies on.
nlohmann::json node_url_parses(const std::vector<std::string>& texts) {
    platform::ProcessSpec spec;
    spec.argv = {"node", std::string(ORVEL_OAUTH_FLOW_TEST_DIR) + "/url_oracle.mjs"};
    spec.stdin_text = nlohmann::json(texts).dump();
    spec.timeout = std::chrono::seconds(30);
    auto run = platform::run_process(spec);
    // A JSON null stands for every failure: node not starting, a failed exit, the time limit, or
    // output that is not strict JSON. Callers turn it into a skipped test.
    if (!run || !run->succeeded()) return nullptr;
    auto parsed = parse_json_strict(run->standard_output);
    return parsed ? *parsed : nullptr;
}

TEST(OAuthUrl, ParsesEveryTableUrlAsNodesWhatwgParserDoes) {
    std::vector<std::string> texts;
    for (const auto& c : redirect_cases) texts.emplace_back(c.redirect);
    for (const auto& c : callback_cases) texts.emplace_back(c.callback);
    for (const char* extra : {"http://a.test:443/x", "https://a.test:443/x", "HTTP://User:P@ss@Host.TEST:08080/%7e/a b",
                              "http:\\\\host\\a\\.\\b\\..\\c", "http://h/a/%2e%2E/b?q=1 2#f g", "http://[::ffff:127.0.0.1]:1/",
                              "http://[1:0:0:2::3:0]/", "http://0300.0250.1/", "http://4294967295/", "http://4294967296/",
                              "http://1.2.3.4.5/", "http://h:/x", "foo://Host/%41?x#y", "orvel-oauth://recover",
                              "orvel-oauth://cancel/now?x", "orvel-oauth:cancel", "http://%6cocalhost:1/cb", "http://a@/x",
                              "http://x/?a=%zz&b=%C3%A9&c=%FF&=d&&e", "https://auth.example.test/oauth/authorize?a=1#frag"})
        texts.emplace_back(extra);
    // One node process handles the whole list, and answers are matched to texts by index, hence
    // the size check below.
    auto oracle = node_url_parses(texts);
    if (oracle.is_null()) GTEST_SKIP() << "node is not available to run the URL oracle";
    ASSERT_EQ(oracle.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& expected = oracle[i];
        auto parsed = parse_url(texts[i]);
        // Both sides must agree on rejection too. Stopping here on a disagreement keeps the lines
        // below from reading fields that one side does not have.
        ASSERT_EQ(parsed.has_value(), expected["ok"].get<bool>()) << texts[i];
        if (!parsed) continue;
        EXPECT_EQ(parsed->serialize(), expected["href"]) << texts[i];
        EXPECT_EQ(parsed->scheme, expected["scheme"]) << texts[i];
        EXPECT_EQ(parsed->host.value_or(""), expected["host"]) << texts[i];
        // A default port is absent after parsing, so https with 443 compares as "" while http with
        // 443 compares as "443".
        EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "", expected["port"]) << texts[i];
        EXPECT_EQ(parsed->path, expected["path"]) << texts[i];
        // An array of pairs rather than an object, so that order and repeated keys are compared as
        // well. "&=d&&e" yields an empty key with value "d" and a key "e" with an empty value; the
        // empty piece between the two ampersands yields nothing.
        nlohmann::json params = nlohmann::json::array();
        for (const auto& [key, value] : parse_form_urlencoded(parsed->query.value_or("")))
            params.push_back(nlohmann::json::array({key, value}));
        EXPECT_EQ(params, expected["params"]) << texts[i];
    }
}

TEST(OAuthUrl, AgreesWithNodeOnGeneratedUrls) {
    // URL-significant pieces in random order (fixed seed), behind a few schemes.
    const std::string pieces[] = {"http:", "https:", "HTTP://", "//", "/", "\\", "?", "#", "@", ":", "[", "]",
                                  "::1", "127", ".", "0x", "1", "80", "443", "65536", "a", "B", "%", "%2e", "%41",
                                  " ", "\t", "+", "&", "=", "..", "localhost", "x:y", "[::ffff:1.2.3.4]", "0", "9",
                                  "%zz", "orvel-oauth:", "foo://", "\"", "<", "`", "{", "'", "~", "\x01", "%00"};
    const char* prefixes[] = {"http://", "https://", "foo://", "orvel-oauth:", "http:", "Ws://h", "http://h"};
    // The standard fixes the output of this generator for a given seed, and plain remainders are
    // used instead of library distributions, whose results may differ between implementations. A
    // failing text therefore comes back on each run.
    std::mt19937 random(42);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        std::string text = prefixes[i % std::size(prefixes)];
        // Each text gets 1 to 12 pieces after its prefix; the prefixes take turns through `i`.
        for (int k = 1 + static_cast<int>(random() % 12); k > 0; --k) text += pieces[random() % std::size(pieces)];
        texts.push_back(text);
    }
    auto oracle = node_url_parses(texts);
    if (oracle.is_null()) GTEST_SKIP() << "node is not available to run the URL oracle";
    ASSERT_EQ(oracle.size(), texts.size());
    int differences = 0;
    // Stops after 20 differences so that one parser mistake does not flood the log with thousands
    // of lines.
    for (std::size_t i = 0; i < texts.size() && differences < 20; ++i) {
        auto parsed = parse_url(texts[i]);
        const bool accepted = oracle[i]["ok"].get<bool>();
        // Two rejections count as agreement. `serialize` is reached only when both sides accepted,
        // so `parsed` holds a value there.
        if (parsed.has_value() != accepted || (accepted && parsed->serialize() != oracle[i]["href"])) {
            ++differences;
            // Dumping the text as JSON escapes control characters such as \x01, which would be
            // invisible in the log.
            ADD_FAILURE() << nlohmann::json(texts[i]).dump() << ": " << (parsed ? parsed->serialize() : parsed.error())
                          << " against " << oracle[i].dump();
        }
    }
}

TEST(OAuthCallbackRules, RedirectUriLoopbackRules) {
    for (const auto& c : redirect_cases) {
        // The callback stays the same for each row, so accepted redirects with another host, port
        // or path still fail, but with a callback error. Refused redirects must report their own
        // error first, even where the origin would not match either.
        auto code = extract_oauth_callback_code("http://127.0.0.1:48213/cb?state=st-1&code=x", login(c.redirect));
        if (!c.error) {
            // Accepted redirect rules: the failure, if any, comes from the callback checks.
            if (!code) {
                EXPECT_FALSE(code.error().starts_with("OAuth redirect URI")) << c.redirect << ": " << code.error();
            }
            continue;
        }
        ASSERT_FALSE(code) << c.redirect;
        EXPECT_TRUE(code.error().starts_with(c.error)) << c.redirect << ": " << code.error();
    }
    // Parsing lower-cases the host: LOCALHOST redirects accept localhost callbacks only.
    EXPECT_EQ(extract_oauth_callback_code("http://localhost:48213/cb?state=st-1&code=x",
                                          login("http://LOCALHOST:48213/cb")).value(),
              "x");
    // The two loopback names are not interchangeable, although both pass the redirect rules: the
    // callback must use the one the login was started with.
    EXPECT_EQ(extract_oauth_callback_code("http://127.0.0.1:48213/cb?state=st-1&code=x",
                                          login("http://LOCALHOST:48213/cb")).error(),
              "OAuth callback origin did not match the pending loopback transaction.");
}

TEST(OAuthCallbackRules, CallbackChecksInOrder) {
    // One pending login serves all rows, so a row's result depends on its URL alone.
    const auto pending = login(kRedirect);
    for (const auto& c : callback_cases) {
        auto code = extract_oauth_callback_code(c.callback, pending);
        if (c.code) {
            ASSERT_TRUE(code) << c.callback << ": " << code.error();
            EXPECT_EQ(*code, c.code) << c.callback;
        } else {
            ASSERT_FALSE(code) << c.callback;
            // A prefix match, because rows for unparsable callbacks give only the fixed start of a
            // message that ends with the parser's text.
            EXPECT_TRUE(code.error().starts_with(c.error)) << c.callback << ": " << code.error();
        }
    }
}

TEST(OAuthCallbackRules, ProviderTextsAreCutToTheirFirst240NonControlCharacters) {
    std::string description;
    // Each 50th character is a newline, which leaves 294 printable ones, more than the limit even
    // after the newlines are gone.
    for (int i = 0; i < 300; ++i) description += (i % 50 == 49) ? '\n' : static_cast<char>('a' + i % 26);
    auto sanitized = sanitize_provider_oauth_text("  " + description);
    EXPECT_EQ(sanitized.find('\n'), std::string::npos);
    // Two leading blanks count among the 240, then trimming drops them.
    EXPECT_EQ(sanitized.size(), 238u);
    // U+0085 is a control character that takes two bytes in UTF-8, and \x7f is DEL; both go, while
    // the equally two-byte U+00E9 stays whole.
    EXPECT_EQ(sanitize_provider_oauth_text("a\u0085b\u00e9\x7f"), "ab\u00e9");
}

TEST(OAuthNavigation, ClassifiesCustomSchemeCallbacksRefusalsAndPages) {
    const auto pending = login(kRedirect);
    struct Case { const char* url; ProviderSignInNavigation action; };
    // The custom scheme acts on the host, so "recover" works with a path after it, while
    // "orvel-oauth:cancel" has no host and is ignored. For the loopback address the state decides:
    // a wrong one is treated like an ordinary page and allowed, whether the URL carries a code or
    // an error.
    const Case cases[] = {
        {"orvel-oauth://recover/any/path", ProviderSignInNavigation::recover},
        {"orvel-oauth://cancel", ProviderSignInNavigation::cancel},
        {"orvel-oauth://other", ProviderSignInNavigation::ignore},
        {"orvel-oauth:cancel", ProviderSignInNavigation::ignore},
        {"http://127.0.0.1:48213/cb?state=st-1&code=abc", ProviderSignInNavigation::callback},
        // A consent denial on the exact redirect is captured, not left to the dead loopback port.
        {"http://127.0.0.1:48213/cb?error=access_denied&state=st-1", ProviderSignInNavigation::callback},
        {"http://127.0.0.1:48213/cb?error=access_denied&state=wrong", ProviderSignInNavigation::allow},
        {"http://127.0.0.1:48213/cb?state=wrong&code=abc", ProviderSignInNavigation::allow},
        {"https://auth.x.ai/oauth2/authorize?x=1", ProviderSignInNavigation::allow},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_provider_oauth_navigation(c.url, pending), c.action) << c.url;
    // A refusal is reported as the error code and the decoded description joined by a colon.
    EXPECT_EQ(provider_oauth_callback_refusal("http://127.0.0.1:48213/cb?error=access_denied&state=st-1&"
                                              "error_description=User%20said%20no",
                                              pending),
              "access_denied: User said no");
    // A callback that carries a code is no refusal, so the result is empty.
    EXPECT_FALSE(provider_oauth_callback_refusal("http://127.0.0.1:48213/cb?code=x&state=st-1", pending));
}

}  // namespace
}  // namespace orvel
