#pragma once
// The provider-neutral chat records the run loop hands to a provider client and
// gets back, and the settings one client call is made with.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::quarn {

// The value order is fixed: OpenAI, OpenRouter, xAI, Anthropic, Gemini.
enum class ProviderRoute : std::uint8_t { openai = 0, openrouter = 1, xai = 2, anthropic = 3, gemini = 4 };

inline constexpr std::chrono::seconds kProviderTimeout{300};

struct ProviderClientSettings {
    // The API key or OAuth access token; the only secret a client holds.
    std::string credential;
    std::optional<std::string> chatgpt_account_id;
    // Whole-body calls: the whole exchange. Streams: the wait for the answer's head
    // and then each silence between bytes, never the stream as a whole.
    std::chrono::milliseconds timeout = kProviderTimeout;
    bool uses_oauth = false;
    ProviderRoute route = ProviderRoute::openai;
};

struct ProviderToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments = nlohmann::json::object();
};

struct ProviderChatMessage {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::vector<ProviderToolCall> tool_calls;
    std::optional<std::string> content;
    std::optional<std::string> tool_call_id;
};

struct ProviderToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json parameters = nlohmann::json::object();
};

struct ProviderChatRequest {
    std::string model;
    std::vector<ProviderChatMessage> messages;
    std::vector<ProviderToolDefinition> tool_definitions;
};

// How the provider said its answer ended: finished, stopped at its length limit
// (the text is a part, which may be continued), or not said at all: the text is
// what came before the answer was cut off.
enum class ProviderReplyEnd : std::uint8_t { finished, length, cut_off };

struct ProviderChatReply {
    std::string model;
    std::vector<ProviderToolCall> tool_calls;
    std::optional<std::string> response_id;
    std::optional<std::string> text;
    nlohmann::json usage = nlohmann::json::object();
    ProviderReplyEnd end = ProviderReplyEnd::finished;
    bool is_whole() const { return end == ProviderReplyEnd::finished; }
};

}  // namespace orvel::quarn
