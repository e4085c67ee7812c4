#pragma once
// Server-sent events of every streamed provider call: lines split at LF (a CR
// before it dropped, a lone CR kept), "data:" lines trimmed and grouped into
// events, "[DONE]" and empty values skipped. Each completed event's text piece
// reaches the caller's sink at once; the payloads are kept for the assemblers.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel::quarn {

using TextDeltaSink = std::function<void(std::string_view text)>;

// One completed event, parsed once: `value` is discarded when the payload is not
// JSON. `payload` keeps the text when asked for, and always when it is not JSON.
struct ProviderStreamEvent {
    std::string payload;
    nlohmann::json value;
    bool is_json() const { return !value.is_discarded(); }
};

// Parses the payload text into an event.
ProviderStreamEvent provider_stream_event(std::string payload);

// Calls the sink with the event's text piece when it has one: Anthropic text
// blocks and deltas, Responses output-text deltas, chat-completions content.
void emit_stream_text_delta(std::string_view payload, const TextDeltaSink& on_text_delta);
void emit_stream_text_delta_of(const nlohmann::json& event, const TextDeltaSink& on_text_delta);

class ProviderEventStreamParser {
public:
    // `max_payload_bytes` bounds what is kept for assembly (0: no bound). Without
    // `keep_text` only the parsed value of a JSON payload is kept.
    ProviderEventStreamParser(std::string label, TextDeltaSink on_text_delta, std::size_t max_payload_bytes = 0,
                              bool keep_text = true);

    // Feeds bytes as they arrive; an error ends the stream.
    Status feed(std::string_view bytes);
    // The body has ended: a pending line and event are completed.
    Result<std::vector<ProviderStreamEvent>> finish();

private:
    Status take_line(std::string_view line);
    void complete_event();

    std::string label_;
    TextDeltaSink on_text_delta_;
    std::size_t max_payload_bytes_;
    bool keep_text_;
    std::size_t kept_bytes_ = 0;
    std::string partial_line_;
    std::vector<std::string> pending_data_;
    std::vector<ProviderStreamEvent> events_;
};

// The whole stream text at once (recorded streams, tests).
Result<std::vector<std::string>> read_provider_event_text(std::string_view text, std::string_view label,
                                                          const TextDeltaSink& on_text_delta);

}  // namespace orvel::quarn
