#pragma once
// The four request-body shapes (chat completions, Gemini, Anthropic, Codex
// Responses) and the fixed ChatGPT probe. Pure: no I/O. Every object is written
// with its keys in ascending byte order at every depth.
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel::quarn {

// Compact, keys sorted: the "arguments" text of a tool call.
std::string provider_arguments_text(const nlohmann::json& arguments);

// The chat completions body as compact text, written straight from the request
// without a tree: it is the body sent every round, so it is not built twice.
std::string build_openai_chat_body(ProviderRoute route, const ProviderChatRequest& request, bool stream);

nlohmann::json gemini_function_declarations(const std::vector<ProviderToolDefinition>& definitions);
Result<nlohmann::json> build_gemini_body(const ProviderChatRequest& request);

nlohmann::json anthropic_tool_definitions(const std::vector<ProviderToolDefinition>& definitions);
Result<nlohmann::json> build_anthropic_body(const ProviderChatRequest& request);

std::vector<std::string> collect_system_texts(const std::vector<ProviderChatMessage>& messages);
nlohmann::json codex_tool_definitions(const std::vector<ProviderToolDefinition>& definitions);
Result<nlohmann::json> build_codex_responses_body(const ProviderChatRequest& request);

nlohmann::json build_chatgpt_live_probe_body();

}  // namespace orvel::quarn
