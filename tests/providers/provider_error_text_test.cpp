/*
 * Tests how provider answers become text and choices: picking an error message out of JSON, hiding
 * secrets in it, reading a discovered model, and choosing what to verify against. The cases are
 * tables of input and expected result, and several of them fix the order in which candidates are
 * tried.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider_setup/provider_verification.h"
#include "providers/provider_error_text.h"

namespace orvel {
namespace {

struct MessageCase {
    const char* json;
    std::optional<std::string> message;
};

// A candidate that is present but unusable ends the search: a message of 42 or blanks gives
// nothing although "detail" holds text. A plain string under "error" has no message inside, so the
// top-level one is used.
TEST(ProviderErrorText, TheFirstPresentCandidateDecides) {
    const MessageCase cases[] = {
        {R"({"error":{"message":" bad key "}})", "bad key"},
        {R"({"response":{"error":{"message":"denied"}}})", "denied"},
        {R"({"error":"plain","message":"top level"})", "top level"},
        {R"({"error":{"message":42},"detail":"text"})", std::nullopt},
        {R"({"error":{"message":"  "},"detail":"text"})", std::nullopt},
        {R"({"detail":"quota"})", "quota"},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_provider_error_message(nlohmann::json::parse(c.json)), c.message) << c.json;
}

struct RedactCase {
    std::string text;
    std::string expected;
};

TEST(ProviderErrorText, SecretLookingValuesAreRedacted) {
    // "Bearer" and the token after it are replaced separately, hence two marks. Line breaks and
    // tabs become spaces, and the trailing one stays.
    const RedactCase cases[] = {
        {"Incorrect API key provided: sk-proj-abcdefgh1234", "Incorrect API key provided: [redacted]"},
        {"Authorization: Bearer eyJhbGciOi.xyz", "Authorization: [redacted] [redacted]"},
        {"api_key=abc123 and more", "api_key=[redacted] and more"},
        {"key xai-AbCdEf123456 rejected", "key [redacted] rejected"},
        {"google AIzaSyA1234567890abcdef", "google [redacted]"},
        {"line one\nline two\t", "line one line two "},
        {"model gpt-4o not found", "model gpt-4o not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secret_values(c.text), c.expected) << c.text;
    // The listed value matches no known key pattern and is hidden because the caller named it.
    EXPECT_EQ(redact_secret_values("echo plain-secret-value here", {"plain-secret-value"}), "echo [redacted] here");
    // The 5002-byte input has to be cut, since the result may hold at most 600 bytes.
    EXPECT_LE(redact_secret_values(std::string(5000, 'a') + " x").size(), 600u);
}

TEST(DiscoveredModels, IdLabelAndPrefixRules) {
    ProviderState state;
    state.method = "api_key";
    struct Case {
        const char* json;
        std::optional<std::pair<std::string, std::string>> model;
    };
    // The "models/" prefix is removed from the id, and a missing label falls back to that id. A
    // numeric id rejects the entry even though a usable name is present.
    const Case cases[] = {
        {R"({"name":"models/gemini-x","displayName":"Gemini X"})", std::pair{"gemini-x", "Gemini X"}},
        {R"({"name":"models/gemini-x"})", std::pair{"gemini-x", "gemini-x"}},
        {R"({"id":7,"name":"x"})", std::nullopt},
        {R"({"id":"  "})", std::nullopt},
        {R"({"slug":"s-1","display_name":"S One"})", std::pair{"s-1", "S One"}},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto model = discovered_provider_model_from_json(nlohmann::json::parse(c.json), state);
        // Stops the test on a mismatch, so the expected pair is not read when it is empty.
        ASSERT_EQ(model.has_value(), c.model.has_value()) << c.json;
        if (model) {
            EXPECT_EQ(model->model_id, c.model->first);
            EXPECT_EQ(model->label, c.model->second);
        }
    }
}

TEST(VerificationTargets, FamiliesBySubstringInOrder) {
    struct Case {
        const char* provider;
        const char* method;
        std::optional<std::string> label;
    };
    // "openai-xai" contains both family names and resolves to OpenAI, so the order of the checks
    // matters. For OpenAI the sign-in method also changes the target.
    const Case cases[] = {
        {"OpenRouter-Free", "oauth", "OpenRouter API model catalog"},
        {"openai-xai", "api_key", "OpenAI API platform model catalog"},
        {"OpenAI", "oauth", "OpenAI ChatGPT/Codex response audience"},
        {"Grok / xAI", "api_key", "xAI API model catalog"},
        {"GEMINI", "api_key", "Gemini API model catalog"},
        {"mistral", "api_key", std::nullopt},
    };
    for (const auto& c : cases) {
        ProviderState state;
        state.provider = c.provider;
        state.method = c.method;
        auto target = select_provider_verification_target(state);
        EXPECT_EQ(target ? std::optional(target->label) : std::nullopt, c.label) << c.provider;
    }
}

}  // namespace
}  // namespace orvel
