/*
 * Checks the rules that turn loose provider settings into a route, model id, headers, URL and
 * error text. The tests are mostly tables of input and expected output, and those that depend on a
 * base address set its environment variable before calling the builder. Nothing is sent over the
 * network.
 */
#include <gtest/gtest.h>

#include "fixtures/scoped_environment.h"
#include "quarn/provider/provider_routes.h"

namespace orvel::quarn {
namespace {

// Matching ignores case and finds the name anywhere in the text. OpenRouter/openai contains two
// route names and must give openrouter, so that one has to be tried before openai.
TEST(QuarnProviderRoutes, SelectionBySubstringInFixedOrder) {
    struct Case {
        const char* provider;
        std::optional<ProviderRoute> route;
    };
    const Case cases[] = {
        {"Claude", ProviderRoute::anthropic},      {"CLAUDE-3", ProviderRoute::anthropic},
        {"X.AI", ProviderRoute::xai},              {"Grok / xAI", ProviderRoute::xai},
        {"OpenRouter/openai", ProviderRoute::openrouter},
        {" openai ", ProviderRoute::openai},       {"google-gemini", ProviderRoute::gemini},
        {"mistral", std::nullopt},
    };
    for (const auto& c : cases) {
        auto route = parse_provider_route(c.provider);
        if (c.route) {
            // ASSERT leaves the test on failure, so the route below is not read when parsing gave
            // an error.
            ASSERT_TRUE(route) << c.provider;
            EXPECT_EQ(*route, *c.route) << c.provider;
        } else {
            EXPECT_EQ(route.error(), "ORVEL Core provider route is unsupported");
        }
    }
}

// Outer spaces go first, then at most one prefix belonging to the route: xai/xai/m becomes xai/m,
// not m. OpenRouter keeps its vendor prefix.
TEST(QuarnProviderRoutes, ModelPrefixes) {
    struct Case {
        ProviderRoute route;
        const char* model;
        const char* expected;
    };
    const Case cases[] = {
        {ProviderRoute::openai, "openai/gpt-x", "gpt-x"},
        {ProviderRoute::openrouter, " openai/gpt-x ", "openai/gpt-x"},
        {ProviderRoute::gemini, "models/gemini-x", "gemini-x"},
        {ProviderRoute::gemini, "google/models/gemini-x", "models/gemini-x"},
        {ProviderRoute::xai, "xai/grok-y", "grok-y"},
        {ProviderRoute::xai, "xai/xai/m", "xai/m"},
        {ProviderRoute::xai, "x-ai/grok", "grok"},
        {ProviderRoute::anthropic, "Anthropic/claude", "Anthropic/claude"},
        {ProviderRoute::openai, "   ", ""},
        {ProviderRoute::anthropic, "   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_provider_model_id(c.route, c.model), c.expected) << c.model;
}

TEST(QuarnProviderRoutes, ChatGptBackendHeaders) {
    orvel::testing::ScopedEnvironment env("ORVEL_CHATGPT_SITE_URL", "https://chat.example/");
    auto headers = build_chatgpt_backend_headers(std::string("acc\t1"));
    ASSERT_TRUE(headers);
    std::vector<std::string> names;
    for (const auto& h : *headers) names.push_back(h.name);
    // The exact order is checked here, and the indexes 5 and 6 below rely on it.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Cache-Control", "Pragma",
                                               "Origin", "Referer", "User-Agent", "originator", "chatgpt-account-id"}));
    // Origin drops the trailing slash of the configured site, while Referer has it.
    EXPECT_EQ((*headers)[5].value, "https://chat.example");
    EXPECT_EQ((*headers)[6].value, "https://chat.example/");
    EXPECT_EQ(headers->back().value, "acc\t1");

    // Newline and DEL are refused, although the tab above was accepted and kept.
    EXPECT_EQ(build_chatgpt_backend_headers(std::string("acc\n1")).error(), "OpenAI OAuth account id is invalid");
    EXPECT_EQ(build_chatgpt_backend_headers(std::string("acc\x7f")).error(), "OpenAI OAuth account id is invalid");
    // A blank id counts as no id: the account header is left out, so ten headers become nine.
    EXPECT_EQ(build_chatgpt_backend_headers(std::string("   "))->size(), 9u);
    EXPECT_EQ(build_chatgpt_backend_headers(std::nullopt)->size(), 9u);
}

// A present "error" object settles the result: its message 7 is not a string, and the top-level
// message is not used instead. Blank text gives the fallback, but spaces around real text are
// kept.
TEST(QuarnProviderRoutes, ProviderErrorMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":{"message":" overloaded "}})", " overloaded "},
        {R"({"response":{"error":{"message":"denied"}}})", "denied"},
        {R"({"message":"top"})", "top"},
        {R"({"error":{"message":"  "}})", "provider request failed"},
        {R"({"error":{"message":7},"message":"top"})", "provider request failed"},
        {"not json", "provider request failed"},
        {"[1]", "provider request failed"},
    };
    for (auto [body, message] : cases) EXPECT_EQ(extract_provider_error_message(body), message) << body;
}

TEST(QuarnProviderRoutes, GeminiModelNeverChangesThePath) {
    orvel::testing::ScopedEnvironment env("ORVEL_GOOGLE_BASE_URL", "http://127.0.0.1:9");
    EXPECT_EQ(*gemini_generate_content_url(" models/gemini-2.5-flash "),
              "http://127.0.0.1:9/v1beta/models/gemini-2.5-flash:generateContent");
    // After trimming and prefix removal the id must be one plain path segment. A slash, ?, #,
    // colon or inner space would change which URL is meant, and so would a bare "..".
    for (const char* model : {"../../v1/files", "a/b", "x?key=1", "x#y", "..", "a b", "gemini:streamGenerateContent"})
        EXPECT_EQ(gemini_generate_content_url(model).error(), "Gemini model id is invalid") << model;
}

}  // namespace
}  // namespace orvel::quarn
