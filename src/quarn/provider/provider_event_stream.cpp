#include "quarn/provider/provider_event_stream.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace orvel::quarn {

void emit_stream_text_delta(std::string_view payload, const TextDeltaSink& on_text_delta) {
    auto event = nlohmann::json::parse(payload, nullptr, false);
    if (event.is_discarded() || !on_text_delta) return;
    const char* pointer = "/choices/0/delta/content";
    if (event.is_object()) {
        auto type = event.find("type");
        if (type != event.end() && type->is_string()) {
            const auto& kind = type->get_ref<const std::string&>();
            if (kind == "content_block_start")
                pointer = "/content_block/text";
            else if (kind == "content_block_delta")
                pointer = "/delta/text";
            else if (kind == "response.output_text.delta")
                pointer = "/delta";
        }
    }
    nlohmann::json::json_pointer at(pointer);
    if (!event.contains(at)) return;
    const auto& piece = event.at(at);
    if (piece.is_string() && !piece.get_ref<const std::string&>().empty())
        on_text_delta(piece.get_ref<const std::string&>());
}

ProviderEventStreamParser::ProviderEventStreamParser(std::string label, TextDeltaSink on_text_delta,
                                                     std::size_t max_payload_bytes)
    : label_(std::move(label)), on_text_delta_(std::move(on_text_delta)), max_payload_bytes_(max_payload_bytes) {}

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
    emit_stream_text_delta(payload, on_text_delta_);
    payloads_.push_back(std::move(payload));
}

Result<std::vector<std::string>> ProviderEventStreamParser::finish() {
    if (!partial_line_.empty()) {
        std::string line = std::move(partial_line_);
        partial_line_.clear();
        TRY(take_line(line));
    }
    complete_event();
    if (payloads_.empty()) return fail(label_ + " returned an empty event stream");
    return std::move(payloads_);
}

Result<std::vector<std::string>> read_provider_event_text(std::string_view text, std::string_view label,
                                                          const TextDeltaSink& on_text_delta) {
    ProviderEventStreamParser parser(std::string(label), on_text_delta);
    TRY(parser.feed(text));
    return parser.finish();
}

}  // namespace orvel::quarn
