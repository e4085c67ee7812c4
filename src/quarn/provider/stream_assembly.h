#pragma once
// Streamed chat-completions and Anthropic events assembled into one reply after
// the stream has ended.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/provider/provider_event_stream.h"

namespace orvel::quarn {

// Text pieces joined, tool calls rebuilt from their fragments by position.
Result<ProviderChatReply> assemble_chat_completions_stream(const std::vector<std::string>& payloads,
                                                           std::string_view label, std::string_view request_model);

// Content blocks rebuilt by index; usage members of the message events merged.
Result<ProviderChatReply> assemble_anthropic_stream(const std::vector<std::string>& payloads,
                                                    std::string_view request_model);

// The same over events the stream reader has already parsed.
Result<ProviderChatReply> assemble_chat_completions_stream(const std::vector<ProviderStreamEvent>& events,
                                                           std::string_view label, std::string_view request_model);
Result<ProviderChatReply> assemble_anthropic_stream(const std::vector<ProviderStreamEvent>& events,
                                                    std::string_view request_model);

}  // namespace orvel::quarn
