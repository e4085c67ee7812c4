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

#include "core/result.h"

namespace orvel::quarn {

using TextDeltaSink = std::function<void(std::string_view text)>;

// Calls the sink with the event's text piece when it has one: Anthropic text
// blocks and deltas, Responses output-text deltas, chat-completions content.
void emit_stream_text_delta(std::string_view payload, const TextDeltaSink& on_text_delta);

class ProviderEventStreamParser {
public:
    // `max_payload_bytes` bounds what is kept for assembly (0: no bound).
    ProviderEventStreamParser(std::string label, TextDeltaSink on_text_delta, std::size_t max_payload_bytes = 0);

    // Feeds bytes as they arrive; an error ends the stream.
    Status feed(std::string_view bytes);
    // The body has ended: a pending line and event are completed.
    Result<std::vector<std::string>> finish();

    const std::vector<std::string>& payloads() const { return payloads_; }

private:
    Status take_line(std::string_view line);
    void complete_event();

    std::string label_;
    TextDeltaSink on_text_delta_;
    std::size_t max_payload_bytes_;
    std::size_t kept_bytes_ = 0;
    std::string partial_line_;
    std::vector<std::string> pending_data_;
    std::vector<std::string> payloads_;
};

// The whole stream text at once (recorded streams, tests).
Result<std::vector<std::string>> read_provider_event_text(std::string_view text, std::string_view label,
                                                          const TextDeltaSink& on_text_delta);

}  // namespace orvel::quarn
