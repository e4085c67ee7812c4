#pragma once
// Tool calls in the providers' own reply forms turned into provider-neutral ones.
// Each parser takes a whole list: the first bad entry fails the reply.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel::quarn {

// Chat completions form (OpenAI, OpenRouter, xAI).
Result<ProviderToolCall> parse_provider_tool_call(const nlohmann::json& value);
Result<std::vector<ProviderToolCall>> parse_provider_tool_calls(const nlohmann::json& values);

// Gemini "functionCall" parts; a call without an id gets
// "<response id or gemini.response>.tool.<1-based part position>".
Result<std::vector<ProviderToolCall>> parse_gemini_function_calls(const nlohmann::json& parts,
                                                                  const std::optional<std::string>& response_id);

// Anthropic "tool_use" content blocks; other blocks are skipped.
Result<std::vector<ProviderToolCall>> parse_anthropic_tool_uses(const nlohmann::json& blocks);

// One tool call accumulated from stream fragments; `label` names the provider.
Result<ProviderToolCall> finalize_streamed_tool_call(std::string id, std::string name, std::string_view arguments,
                                                     std::string_view label);

}  // namespace orvel::quarn
