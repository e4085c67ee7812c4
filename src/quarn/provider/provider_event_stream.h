#pragma once
// Server-sent events of every streamed provider call: lines split at LF (a CR
// before it dropped, a lone CR kept), "data:" lines trimmed and grouped into
// events, "[DONE]" and empty values skipped. Each completed event's text piece
// reaches the caller's sink at once, and the event goes on to its consumer (the
// route's assembly) before the next line is read.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/provider/stream_event_scan.h"

namespace orvel::quarn {

using TextDeltaSink = std::function<void(std::string_view text)>;

// One completed event, parsed once: `value` is discarded when the payload is not JSON.
struct ProviderStreamEvent {
    std::string payload;
    nlohmann::json value;
};

// Parses the payload text into an event.
ProviderStreamEvent provider_stream_event(std::string payload);

// A completed event as the reader hands it on: the common small events with
// `scanned`, their members read off the text; every other event with `value`,
// its whole parse (discarded when the payload is not JSON). Valid only during
// the call it is handed to.
struct ProviderStreamEventView {
    std::string_view payload;
    const ScannedStreamEvent* scanned = nullptr;
    const nlohmann::json* value = nullptr;
};

// Takes each completed event, in stream order.
class ProviderStreamEventConsumer {
public:
    virtual ~ProviderStreamEventConsumer() = default;
    virtual void add_event(const ProviderStreamEventView& event) = 0;
    // A "data: [DONE]" line: the chat-completions stream said it ended.
    virtual void add_done() {}
};

// Keeps every event whole (recorded streams, tests).
class ProviderStreamEventList final : public ProviderStreamEventConsumer {
public:
    void add_event(const ProviderStreamEventView& event) override;
    std::vector<ProviderStreamEvent> events;
};

// Calls the sink with the event's text piece when it has one: Anthropic text
// blocks and deltas, Responses output-text deltas, chat-completions content.
// The event is parsed once, by the stream parser that reads it.
void emit_stream_text_delta(const nlohmann::json& event, const TextDeltaSink& on_text_delta);

// `scanned` reads the common small events without a tree and parses the rest
// whole; `whole` parses every event, the reference the scanned reading is
// checked against.
enum class StreamEventReading { scanned, whole };

class ProviderEventStreamParser {
public:
    // `max_payload_bytes` bounds the payload bytes of one stream (0: no bound).
    ProviderEventStreamParser(std::string label, TextDeltaSink on_text_delta, ProviderStreamEventConsumer& consumer,
                              std::size_t max_payload_bytes = 0,
                              StreamEventReading reading = StreamEventReading::scanned);

    // Feeds bytes as they arrive; an error ends the stream.
    Status feed(std::string_view bytes);
    // The body has ended: a pending line and event are completed. Fails when the
    // stream held no event.
    Status finish();

private:
    Status take_line(std::string_view line);
    Status complete_event();

    std::string label_;
    TextDeltaSink on_text_delta_;
    ProviderStreamEventConsumer& consumer_;
    std::size_t max_payload_bytes_;
    StreamEventReading reading_;
    std::size_t payload_bytes_ = 0;
    std::size_t event_count_ = 0;
    std::string partial_line_;
    // The data values of the event being read, joined by LF; never empty once a
    // value is in, as empty values are skipped.
    std::string pending_;
    StreamEventScanner scanner_;
};


}  // namespace orvel::quarn
