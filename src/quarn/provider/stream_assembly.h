#pragma once
// Streamed chat-completions and Anthropic events assembled into one reply. The
// assemblies take each event as the reader completes it and give the reply once
// the stream has ended; nothing of an event is kept but what the reply needs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/provider/provider_event_stream.h"

namespace orvel::quarn {

// A route's assembly: the events of one stream in, the reply out.
class ProviderStreamAssembly : public ProviderStreamEventConsumer {
public:
    // The first error an event caused ends the assembly; later events are not read.
    virtual Result<ProviderChatReply> finish() = 0;
};

// Text pieces joined, tool calls rebuilt from their fragments by position.
class ChatCompletionsStreamAssembly final : public ProviderStreamAssembly {
public:
    ChatCompletionsStreamAssembly(std::string_view label, std::string_view request_model);
    void add_event(const ProviderStreamEventView& event) override;
    void add_done() override { ended_ = true; }
    Result<ProviderChatReply> finish() override;

private:
    struct PartialToolCall {
        std::string id;
        std::string name;
        std::string arguments;
    };
    void add_parsed(const nlohmann::json& event);
    void add_scanned(const ScannedStreamEvent& event);
    void add_fragment(std::optional<std::uint64_t> index, std::optional<std::string_view> id,
                      std::optional<std::string_view> name, std::optional<std::string_view> arguments);

    std::string label_;
    ProviderChatReply reply_;
    std::string text_;
    std::map<std::uint64_t, PartialToolCall> fragments_;
    std::optional<std::string> error_;
    // A finish reason or "[DONE]" came; "length" says where.
    bool ended_ = false;
    bool ended_for_length_ = false;
};

// Content blocks rebuilt by index; usage members of the message events merged.
class AnthropicStreamAssembly final : public ProviderStreamAssembly {
public:
    explicit AnthropicStreamAssembly(std::string_view request_model);
    void add_event(const ProviderStreamEventView& event) override;
    Result<ProviderChatReply> finish() override;

private:
    struct Block {
        std::string type;
        std::string id;
        std::string name;
        std::string text;
        std::string partial_json;
        std::optional<nlohmann::json> input;
    };
    void add_parsed(const nlohmann::json& event);
    void add_scanned(const ScannedStreamEvent& event);

    ProviderChatReply reply_;
    nlohmann::json usage_ = nlohmann::json::object();
    std::map<std::uint64_t, Block> blocks_;
    std::optional<std::string> error_;
    // "message_stop" or a stop reason came; "max_tokens" says where.
    bool ended_ = false;
    bool ended_for_length_ = false;
};

}  // namespace orvel::quarn
