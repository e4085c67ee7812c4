#include "quarn/provider/provider_event_stream.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "quarn/provider/json_member.h"

namespace orvel::quarn {

ProviderStreamEvent provider_stream_event(std::string payload) {
    ProviderStreamEvent event;
    event.value = nlohmann::json::parse(payload, nullptr, false);
    event.payload = std::move(payload);
    return event;
}

void emit_stream_text_delta(std::string_view payload, const TextDeltaSink& on_text_delta) {
    emit_stream_text_delta_of(nlohmann::json::parse(payload, nullptr, false), on_text_delta);
}

void emit_stream_text_delta_of(const nlohmann::json& event, const TextDeltaSink& on_text_delta) {
    if (event.is_discarded() || !on_text_delta) return;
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
                                                     std::size_t max_payload_bytes, bool keep_text)
    : label_(std::move(label)),
      on_text_delta_(std::move(on_text_delta)),
      max_payload_bytes_(max_payload_bytes),
      keep_text_(keep_text) {}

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
            partial_line_.append(bytes.substr(0, newline));
            std::string line = std::move(partial_line_);
            partial_line_.clear();
            TRY(take_line(line));
        }
        bytes.remove_prefix(newline + 1);
    }
    return {};
}

Status ProviderEventStreamParser::take_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) return fail("Unable to read " + label_ + " event stream");
    if (line.empty()) {
        complete_event();
        return {};
    }
    if (line.size() < 5 || !line.starts_with("data:")) return {};
    auto value = trim_unicode_whitespace(line.substr(5));
    if (value.empty() || value == "[DONE]") return {};
    kept_bytes_ += value.size();
    if (max_payload_bytes_ != 0 && kept_bytes_ > max_payload_bytes_)
        return fail("Unable to read " + label_ + " event stream");
    pending_data_.emplace_back(value);
    return {};
}

void ProviderEventStreamParser::complete_event() {
    if (pending_data_.empty()) return;
    std::string payload;
    for (std::size_t i = 0; i < pending_data_.size(); ++i) {
        if (i) payload.push_back('\n');
        payload += pending_data_[i];
    }
    pending_data_.clear();
    ProviderStreamEvent event;
    event.value = nlohmann::json::parse(payload, nullptr, false);
    if (keep_text_ || !event.is_json()) event.payload = std::move(payload);
    emit_stream_text_delta_of(event.value, on_text_delta_);
    events_.push_back(std::move(event));
}

Result<std::vector<ProviderStreamEvent>> ProviderEventStreamParser::finish() {
    if (!partial_line_.empty()) {
        std::string line = std::move(partial_line_);
        partial_line_.clear();
        TRY(take_line(line));
    }
    complete_event();
    if (events_.empty()) return fail(label_ + " returned an empty event stream");
    return std::move(events_);
}

Result<std::vector<std::string>> read_provider_event_text(std::string_view text, std::string_view label,
                                                          const TextDeltaSink& on_text_delta) {
    ProviderEventStreamParser parser(std::string(label), on_text_delta);
    TRY(parser.feed(text));
    auto events = TRY(parser.finish());
    std::vector<std::string> payloads;
    payloads.reserve(events.size());
    for (auto& event : events) payloads.push_back(std::move(event.payload));
    return payloads;
}

}  // namespace orvel::quarn
