/*
 * Cuts the bytes of a streamed provider answer into events and delivers each as soon as its blank
 * line arrives. feed rebuilds lines across chunk borders, take_line gathers their data values in
 * pending_, and complete_event passes the joined payload to the text sink and then to the
 * consumer. The owner calls feed for each chunk and finish once at the end, and stops at the first
 * error.
 */
#include "quarn/provider/provider_event_stream.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "quarn/provider/json_member.h"

namespace orvel::quarn {

ProviderStreamEvent provider_stream_event(std::string payload) {
    ProviderStreamEvent event;
    event.value = read_provider_json(payload).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    event.payload = std::move(payload);
    return event;
}

// Copies the payload and the value because the view is valid only during this call; an event that
// came scanned is parsed here, as the list keeps whole values.
void ProviderStreamEventList::add_event(const ProviderStreamEventView& event) {
    if (event.value) events.push_back({std::string(event.payload), *event.value});
    else events.push_back(provider_stream_event(std::string(event.payload)));
}

// Picks the text by the shape of the event: the three known "type" values first, then "choices",
// of which just the first is read. An event with an empty "choices" array, or with text that is
// empty or not a string, calls nothing.
void emit_stream_text_delta(const nlohmann::json& event, const TextDeltaSink& on_text_delta) {
    if (!on_text_delta) return;
    // Walked member by member rather than by JSON pointer: this runs once per event.
    const nlohmann::json* piece = nullptr;
    const nlohmann::json* type = json_member(event, "type");
    const std::string* kind = type && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
    if (kind && *kind == "content_block_start") {
        if (const auto* block = json_member(event, "content_block")) piece = json_member(*block, "text");
    } else if (kind && *kind == "content_block_delta") {
        if (const auto* delta = json_member(event, "delta")) piece = json_member(*delta, "text");
    } else if (kind && *kind == "response.output_text.delta") {
        piece = json_member(event, "delta");
    } else if (const auto* choices = json_member(event, "choices"); choices && choices->is_array() && !choices->empty()) {
        if (const auto* delta = json_member(choices->front(), "delta")) piece = json_member(*delta, "content");
    }
    if (piece && piece->is_string() && !piece->get_ref<const std::string&>().empty())
        on_text_delta(piece->get_ref<const std::string&>());
}

ProviderEventStreamParser::ProviderEventStreamParser(std::string label, TextDeltaSink on_text_delta,
                                                     ProviderStreamEventConsumer& consumer,
                                                     std::size_t max_payload_bytes, StreamEventReading reading)
    : label_(std::move(label)),
      on_text_delta_(std::move(on_text_delta)),
      consumer_(consumer),
      max_payload_bytes_(max_payload_bytes),
      reading_(reading) {}

Status ProviderEventStreamParser::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            partial_line_.append(bytes);
            // A line that never ends must not grow without bound either.
            if (max_payload_bytes_ != 0 && partial_line_.size() > max_payload_bytes_)
                return fail("Unable to read " + label_ + " event stream");
            return {};
        }
        if (partial_line_.empty()) {
            TRY(take_line(bytes.substr(0, newline)));
        } else {
            // Joins a line split between chunks: "da" followed by "ta: x" and a newline is taken
            // as one line.
            partial_line_.append(bytes.substr(0, newline));
            auto taken = take_line(partial_line_);
            // The line passed to take_line is a view into this buffer, so it is cleared only after
            // that call, yet before an error can return.
            partial_line_.clear();
            TRY(std::move(taken));
        }
        bytes.remove_prefix(newline + 1);
    }
    return {};
}

Status ProviderEventStreamParser::take_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Checked per whole line, since a chunk border may fall inside a multi-byte character.
    if (!is_valid_utf8(line)) return fail("Unable to read " + label_ + " event stream");
    if (line.empty()) return complete_event();
    // Other fields, such as "event:" or "id:", and comment lines are ignored.
    if (line.size() < 5 || !line.starts_with("data:")) return {};
    auto value = trim_unicode_whitespace(line.substr(5));
    if (value == "[DONE]") consumer_.add_done();
    if (value.empty() || value == "[DONE]") return {};
    // Summed over the whole stream and not reset between events, so many small events reach the
    // bound as surely as one large one.
    payload_bytes_ += value.size();
    if (max_payload_bytes_ != 0 && payload_bytes_ > max_payload_bytes_)
        return fail("Unable to read " + label_ + " event stream");
    if (!pending_.empty()) pending_.push_back('\n');
    pending_.append(value);
    return {};
}

// Blank lines with nothing pending are no event and are not counted.
Status ProviderEventStreamParser::complete_event() {
    if (pending_.empty()) return {};
    ++event_count_;
    ProviderStreamEventView event{pending_};
    if (reading_ == StreamEventReading::scanned) event.scanned = scanner_.scan(pending_);
    if (event.scanned) {
        if (auto piece = scanned_text_piece(*event.scanned); !piece.empty() && on_text_delta_) on_text_delta_(piece);
        consumer_.add_event(event);
    } else {
        const nlohmann::json value = TRY(read_provider_json(pending_));
        event.value = &value;
        emit_stream_text_delta(value, on_text_delta_);
        consumer_.add_event(event);
    }
    // The view given to the consumer points into this buffer, so it is emptied last.
    pending_.clear();
    return {};
}

// Handles a body that ends without a final newline or blank line. A stream holding only "[DONE]"
// counts as empty and fails.
Status ProviderEventStreamParser::finish() {
    if (!partial_line_.empty()) {
        auto taken = take_line(partial_line_);
        partial_line_.clear();
        TRY(std::move(taken));
    }
    TRY(complete_event());
    if (event_count_ == 0) return fail(label_ + " returned an empty event stream");
    return {};
}

}  // namespace orvel::quarn
