#pragma once
// The five provider routes: the words that select them, their endpoints, the
// model-id preparation per route, the ChatGPT backend headers, and the provider's
// own error message in a failed answer.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/http_client.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel::quarn {

inline constexpr std::string_view kProviderUserAgent = "ORVEL-OS/Quarn";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kOpenRouterTitle = "ORVEL OS Quarn";
inline constexpr std::string_view kProviderRequestFailed = "provider request failed";
inline constexpr std::string_view kChatGptCodexLabel = "OpenAI ChatGPT/Codex";

// "openai", "openrouter", "grok", "anthropic", "gemini".
std::string_view provider_route_canonical_id(ProviderRoute route);
// "OpenAI", "OpenRouter", "Grok", "Anthropic", "Gemini".
std::string_view provider_route_label(ProviderRoute route);
// The label of a streamed call: the ChatGPT/Codex mode has its own.
std::string_view provider_call_label(const ProviderClientSettings& settings);

// By ASCII-lower-cased substring, first hit in a fixed order.
Result<ProviderRoute> parse_provider_route(std::string_view provider);

// Trimmed, with the route's vendor prefix removed once.
std::string normalize_provider_model_id(ProviderRoute route, std::string_view model);

// In order; "chatgpt-account-id" only for an account id that is not blank.
Result<std::vector<platform::HttpHeader>> build_chatgpt_backend_headers(
    const std::optional<std::string>& chatgpt_account_id);

// The provider's message in an error body (untrimmed), else "provider request failed".
std::string extract_provider_error_message(std::string_view body);
// The same over a body already parsed (discarded when it was not JSON).
std::string extract_provider_error_message_of(const nlohmann::json& body);

// Full URLs of the endpoints; hosts are settings.
std::string chat_completions_url(ProviderRoute route);
std::string anthropic_messages_url();
std::string chatgpt_codex_responses_url();
// Fails for a model id that would not stay one path segment.
Result<std::string> gemini_generate_content_url(std::string_view model);

// ORVEL_CHATGPT_SITE_URL: the ChatGPT site the backend expects as Origin/Referer.
std::string chatgpt_site_origin();

}  // namespace orvel::quarn
