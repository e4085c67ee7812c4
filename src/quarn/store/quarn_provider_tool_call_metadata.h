#pragma once
// The provider tool-call relations kept in message metadata: an assistant
// message announces calls under "providerToolCalls", a tool message answers one
// by "providerToolCallId" (older stores: "providerCallId").
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct QuarnProviderToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;
};

// Empty when the metadata is not an object or has no "providerToolCalls".
Result<std::vector<QuarnProviderToolCall>> read_persisted_provider_tool_calls(const nlohmann::json& metadata);

// The trimmed provider call id of a tool message.
Result<std::string> read_tool_message_provider_call_id(const nlohmann::json& metadata);

}  // namespace orvel
