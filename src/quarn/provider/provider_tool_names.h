#pragma once
// Tool ids ("fs.write", "mcp.server.tool") are not valid function names for the
// provider APIs, which accept only letters, digits, "_" and "-", at most 64
// characters, and refuse the whole request otherwise. The clients send a
// provider-safe name and map the names of a reply back to the tool id; the tool
// id stays the name everywhere else.
#include <map>
#include <string>
#include <string_view>

#include "quarn/provider/provider_chat_records.h"

namespace orvel::quarn {

// The name itself when it is already safe; otherwise every other character becomes
// "_" and a short hash of the whole name is appended, so two ids never share one
// safe name. The same id always gives the same name.
std::string provider_safe_tool_name(std::string_view tool_id);

class ProviderToolNameMap {
public:
    // Built from the request's tool definitions and the tool calls of its history.
    static ProviderToolNameMap for_request(const ProviderChatRequest& request);

    // The request with every tool name replaced by its safe name.
    ProviderChatRequest to_provider(ProviderChatRequest request) const;
    // The reply with every safe name it knows turned back into the tool id.
    ProviderChatReply to_tool_ids(ProviderChatReply reply) const;

private:
    std::map<std::string, std::string> safe_to_id_;
};

}  // namespace orvel::quarn
