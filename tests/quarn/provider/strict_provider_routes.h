#pragma once
// The provider routes Quarn and Pellion call, each with the strict loopback API
// that stands in for its service, the setting that points the client at it, and
// what a provider state names for it.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/strict_provider_server.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel::testing {

struct StrictProviderRoute {
    const char* name;  // the test's label
    ProviderApi api;
    const char* provider;  // as a provider state names it
    const char* method;    // "api_key" or "oauth"
    const char* base_url_setting;
    const char* model;

    quarn::ProviderRoute route() const {
        switch (api) {
            case ProviderApi::openrouter_chat: return quarn::ProviderRoute::openrouter;
            case ProviderApi::xai_chat: return quarn::ProviderRoute::xai;
            case ProviderApi::anthropic_messages: return quarn::ProviderRoute::anthropic;
            case ProviderApi::gemini_generate_content: return quarn::ProviderRoute::gemini;
            default: return quarn::ProviderRoute::openai;
        }
    }
    bool uses_oauth() const { return std::string(method) == "oauth"; }

    quarn::ProviderClientSettings settings() const {
        quarn::ProviderClientSettings settings;
        settings.credential = uses_oauth() ? "strict-access-token-4711" : "strict-key-4711";
        settings.route = route();
        settings.uses_oauth = uses_oauth();
        return settings;
    }
};

inline constexpr StrictProviderRoute kStrictProviderRoutes[] = {
    {"OpenAI", ProviderApi::openai_chat, "OpenAI", "api_key", "ORVEL_OPENAI_BASE_URL", "gpt-4.1-mini"},
    {"OpenRouter", ProviderApi::openrouter_chat, "OpenRouter", "api_key", "ORVEL_OPENROUTER_BASE_URL",
     "openai/gpt-4.1-mini"},
    {"xAI", ProviderApi::xai_chat, "xAI", "api_key", "ORVEL_XAI_BASE_URL", "grok-4"},
    {"Anthropic", ProviderApi::anthropic_messages, "Anthropic", "api_key", "ORVEL_ANTHROPIC_BASE_URL",
     "claude-sonnet-4-5"},
    {"Gemini", ProviderApi::gemini_generate_content, "Gemini", "api_key", "ORVEL_GOOGLE_BASE_URL",
     "gemini-2.5-flash"},
    {"ChatGPT", ProviderApi::chatgpt_responses, "OpenAI", "oauth", "ORVEL_CHATGPT_BACKEND_BASE_URL", "gpt-5.6"},
};

inline void PrintTo(const StrictProviderRoute& route, std::ostream* out) { *out << route.name; }

inline std::string strict_route_test_name(const ::testing::TestParamInfo<StrictProviderRoute>& info) {
    return info.param.name;
}

}  // namespace orvel::testing
