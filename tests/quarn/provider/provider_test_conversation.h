#pragma once
// The conversation every body and client test sends: a system text, a user turn,
// an assistant turn with two tool calls, their two results, and a user turn.
#include <nlohmann/json.hpp>

#include "quarn/provider/provider_chat_records.h"

namespace orvel::quarn::testing {

inline ProviderChatRequest shared_conversation(std::string model = "gpt-4.1-mini") {
    ProviderChatRequest request;
    request.model = std::move(model);
    nlohmann::json write_args = nlohmann::json::object();
    write_args["path"] = "a.txt";
    write_args["content"] = "hi";
    request.messages = {
        {"system", {}, "You are Quarn.", std::nullopt},
        {"user", {}, "Write a note.", std::nullopt},
        {"assistant",
         {{"call_1", "fs.write", write_args}, {"call_2", "mcp.docs.read", nlohmann::json{{"path", "a.txt"}}}},
         "Working on it.",
         std::nullopt},
        {"tool", {}, R"({"ok":true})", "call_1"},
        {"tool", {}, "hi", "call_2"},
        {"user", {}, "Thanks.", std::nullopt},
    };
    request.tool_definitions = {
        {"fs.write", "Write a file",
         nlohmann::json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
        {"mcp.docs.read", "Read a document", nlohmann::json{{"type", "object"}}},
    };
    return request;
}

}  // namespace orvel::quarn::testing
