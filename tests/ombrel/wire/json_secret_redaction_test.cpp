/*
 * Checks which JSON member names count as secret, and what redaction then does to a whole
 * document. A matching member loses its entire value at any depth shown, whatever its type, while
 * other members and the input itself stay as they were.
 */
#include "ombrel/wire/json_secret_redaction.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(JsonSecretRedaction, NamesNormaliseToTheFifteenWords) {
    struct Case {
        const char* name;
        bool secret;
    };
    // Case, underscores, spaces and non-ASCII bytes don't count, so "to\xc3\xa9ken" is judged as
    // "token". What remains must equal a listed word in full: "tokens" and "client_secret" don't
    // match.
    constexpr Case cases[] = {
        {"token", true},          {"nonce", true},          {"bearer", true},         {"apikey", true},
        {"secret", true},         {"password", true},       {"setupcode", true},      {"signature", true},
        {"privatekey", true},     {"credential", true},     {"accesstoken", true},    {"bearertoken", true},
        {"refreshtoken", true},   {"authorization", true},  {"credentialvalue", true}, {"api_key", true},
        {"api key", true},        {"apiKey", true},         {"setup_code", true},     {"setupCode", true},
        {"private_key", true},    {"refresh_token", true},  {"bearer_token", true},   {"Authorization", true},
        {"to\xc3\xa9ken", true},  {"passphrase", false},    {"tokens", false},        {"secrets", false},
        {"client_secret", false}, {"name", false},          {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret_member_name(c.name), c.secret) << c.name;
}

TEST(JsonSecretRedaction, ReplacesSecretMembersWholeAndCopiesTheRest) {
    const auto input = nlohmann::json::parse(R"({
        "token": {"inner": "kept out"},
        "items": [{"Password": "hunter2"}, {"name": "password in a value"}],
        "setup_code": 42, "secrets": ["a"], "nested": {"api-key": [1, 2]}, "n": null
    })");
    const auto original = input;
    EXPECT_EQ(redact_json_secrets(input), nlohmann::json::parse(R"({
        "token": "[REDACTED]",
        "items": [{"Password": "[REDACTED]"}, {"name": "password in a value"}],
        "setup_code": "[REDACTED]", "secrets": ["a"], "nested": {"api-key": "[REDACTED]"}, "n": null
    })"));
    EXPECT_EQ(input, original);
    // Only member names decide. "code" and "error" aren't secret names, so a value that mentions a
    // token is kept and clients still see the reason.
    const auto error_body = nlohmann::json::parse(R"({"ok":false,"code":"pairing_code_invalid","error":"token expired"})");
    EXPECT_EQ(redact_json_secrets(error_body), error_body);
    // A bare string has no member name to match, so it comes back unchanged.
    EXPECT_EQ(redact_json_secrets("password"), "password");
}

}  // namespace
}  // namespace orvel
