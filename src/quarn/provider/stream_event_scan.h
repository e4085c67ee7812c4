#pragma once
// The members of a provider stream event that the text sink and the assemblers
// read, taken straight off the event's text. Streams are mostly small text and
// tool-argument deltas; building a JSON tree for each cost more than the rest of
// the client together. Events of any other shape are left to the whole parse.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::quarn {

// A member read as a string; `has_value` is false when it is absent or not a
// string. `value` views the event's text, or `decoded` when the string holds an
// escape; the buffer serves the next event too.
struct ScannedText {
    bool has_value = false;
    std::string_view value;
    std::string decoded;
};

// The "type" values a reader acts on; every other value, and a "type" that is
// absent or not a string, is `other`.
enum class ScannedEventType : std::uint8_t {
    other,
    content_block_start,
    content_block_delta,
    output_text_delta,
    output_text_done,
};

enum class ScannedDeltaType : std::uint8_t { other, text_delta, input_json_delta };

// One element of the first choice's "tool_calls".
struct ScannedToolCallFragment {
    std::optional<std::uint64_t> index;
    ScannedText id;
    ScannedText name;       // "function"."name"
    ScannedText arguments;  // "function"."arguments"
};

struct ScannedStreamEvent {
    ScannedEventType type = ScannedEventType::other;
    ScannedText id;
    ScannedText model;
    ScannedText text;
    std::optional<std::uint64_t> index;
    // "delta" when it is a string (Responses).
    ScannedText delta;
    // "delta" when it is an object (Anthropic).
    ScannedDeltaType delta_type = ScannedDeltaType::other;
    ScannedText delta_text;
    ScannedText delta_partial_json;
    // "content_block" when it is an object.
    ScannedText block_type;
    ScannedText block_id;
    ScannedText block_name;
    ScannedText block_text;
    // "content" and "tool_calls" of the first choice's "delta" when that is an object.
    ScannedText content;
    // Empty when "tool_calls" is absent or not an array.
    std::span<const ScannedToolCallFragment> tool_calls() const { return {fragments_.data(), fragment_count_}; }

private:
    friend class StreamEventScanner;
    std::vector<ScannedToolCallFragment> fragments_;
    std::size_t fragment_count_ = 0;
};

// The text piece the sink gets for the event (empty: none), chosen by "type" as
// for a parsed event. Like every value of the event, it lasts until the next scan.
std::string_view scanned_text_piece(const ScannedStreamEvent& event);

class StreamEventScanner {
public:
    // The event's members, or null when it needs the whole parse: its text is not
    // JSON to the strict reader, it carries a member that is read as a whole value
    // (a non-null "usage", "error", "message", "item", "response", a block's
    // "input"), it is an error event, or a member that is read comes twice.
    const ScannedStreamEvent* scan(std::string_view payload);

private:
    ScannedStreamEvent event_;
    std::string key_;
    ScannedText type_;
};

}  // namespace orvel::quarn
