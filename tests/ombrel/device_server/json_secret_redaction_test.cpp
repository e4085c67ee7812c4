/*
 * Pins redaction at three levels: which member names count as secret, how a whole JSON value is
 * rewritten, and what reaches the bytes of a device response. The first two call the redaction
 * functions directly, while the last goes through format_device_response, where the status decides
 * whether redaction applies.
 */
#include "ombrel/device_server/json_secret_redaction.h"

#include <gtest/gtest.h>

#include "ombrel/device_server/device_response.h"

namespace orvel {
namespace {

using nlohmann::json;

// Names match whole, after case is folded and separators and non-ASCII bytes are dropped. So
// "Pass-Word" becomes "password" and matches, and "to\xC3\xA9ken" loses its two bytes and becomes
// "token", but "tok\xC3\xA9n" becomes "tokn" and does not. Since no substring search is done,
// "tokens" and "client_secret" stay visible.
TEST(JsonSecretRedaction, OnlyTheFifteenWordsAfterNormalisingAreSecret) {
    const std::pair<const char*, bool> cases[] = {
        {"token", true},          {"nonce", true},          {"bearer", true},         {"apikey", true},
        {"secret", true},         {"password", true},       {"setupcode", true},      {"signature", true},
        {"privatekey", true},     {"credential", true},     {"accesstoken", true},    {"bearertoken", true},
        {"refreshtoken", true},   {"authorization", true},  {"credentialvalue", true}, {"api_key", true},
        {"api key", true},        {"apiKey", true},         {"setup_code", true},     {"setupCode", true},
        {"private_key", true},    {"refresh_token", true},  {"bearer_token", true},   {"Authorization", true},
        {"Pass-Word", true},      {"to.k\xC3\xA9n", false}, {"tok\xC3\xA9n", false},  {"passphrase", false},
        {"tokens", false},        {"secrets", false},       {"client_secret", false}, {"code", false},
        {"error", false},         {"", false},              {"token2", false},        {"_token_", true},
        {"to\xC3\xA9ken", true},
    };
    for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_member_name(name), secret) << name;
}

// Only a member's name triggers redaction, never its text: "the password is hunter2" under "note"
// survives. A secret name hides a value of whatever type, be it object, array, number or null, and
// the search descends through nested objects and arrays.
TEST(JsonSecretRedaction, SecretMembersAreReplacedWholeAndTheRestCopied) {
    struct Case {
        json given;
        json expected;
    };
    const Case cases[] = {
        {{{"token", {{"inner", "x"}}}}, {{"token", "[REDACTED]"}}},
        {{{"items", json::array({{{"Password", "hunter2"}}, {{"name", "desk"}}})}},
         {{"items", json::array({{{"Password", "[REDACTED]"}}, {{"name", "desk"}}})}}},
        {{{"setup_code", 123456}, {"setupCode", json::array({1, 2})}, {"secrets", "kept"}},
         {{"setup_code", "[REDACTED]"}, {"setupCode", "[REDACTED]"}, {"secrets", "kept"}}},
        {{{"note", "the password is hunter2"}}, {{"note", "the password is hunter2"}}},
        {{{"ok", false}, {"code", "invalid_origin"}, {"error", "invalid_origin: token"}},
         {{"ok", false}, {"code", "invalid_origin"}, {"error", "invalid_origin: token"}}},
        {{{"nonce", nullptr}, {"deep", {{"a", {{"signature", true}}}}}},
         {{"nonce", "[REDACTED]"}, {"deep", {{"a", {{"signature", "[REDACTED]"}}}}}}},
        {json::array({"token", 1, nullptr}), json::array({"token", 1, nullptr})},
        {"token", "token"},
        {json::object(), json::object()},
        {json::array(), json::array()},
    };
    for (const auto& c : cases) {
        const json before = c.given;
        EXPECT_EQ(redact_json_secrets(c.given), c.expected) << c.given.dump();
        EXPECT_EQ(c.given, before) << "the input is left as it was";
    }
}

// The expected text has its keys in alphabetical order because nlohmann::json keeps objects sorted
// by default. Comparing with ends_with leaves the status line and headers out of the check.
TEST(JsonSecretRedaction, EveryErrorBodyTheDeviceServerWritesIsRedacted) {
    const json body = {{"code", "bad"}, {"error", "bad: x"}, {"ok", false}, {"refresh_token", "r-1"}};
    for (const std::uint16_t status : {400, 401, 403, 404, 409, 413, 431, 500, 503}) {
        const auto bytes = format_device_response({status, body});
        EXPECT_TRUE(bytes.ends_with(R"({"code":"bad","error":"bad: x","ok":false,"refresh_token":"[REDACTED]"})"))
            << status << ": " << bytes;
    }
    // A signed answer keeps its signature: only error bodies are redacted.
    const auto signed_answer = format_device_response({200, {{"signature", "sig"}, {"ok", true}}});
    EXPECT_TRUE(signed_answer.ends_with(R"({"ok":true,"signature":"sig"})")) << signed_answer;
}

}  // namespace
}  // namespace orvel
