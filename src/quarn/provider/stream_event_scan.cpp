#include "quarn/provider/stream_event_scan.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"
#include "quarn/provider/json_member.h"

namespace orvel::quarn {

namespace {
namespace scanning {

// The strict reader accepts no text the whole parse refuses and reads the same
// values from it, so a scan that succeeds agrees with the tree member by member.
// Every `false` below hands the event to the whole parse.

// A name compared with a literal: the length first, then bytes the compiler
// compares inline. Runs for every member of every event.
template <std::size_t size>
bool is_named(std::string_view name, const char (&literal)[size]) {
    return name.size() == size - 1 && std::memcmp(name.data(), literal, size - 1) == 0;
}

bool is_number_start(std::optional<char> next) { return next && (*next == '-' || (*next >= '0' && *next <= '9')); }

// Walks an object's members with the reader at each value; `scratch` holds a
// name with an escape, and serves nested walks too: a name is looked at only
// before its value is read.
template <class OnMember>
bool walk_object(JsonTextReader& reader, std::string& scratch, OnMember&& on_member) {
    if (!reader.begin_object()) return false;
    std::string_view key;
    for (bool first = true;; first = false) {
        auto more = reader.next_key(first, key, scratch);
        if (!more) return false;
        if (!*more) break;
        if (!on_member(key)) return false;
    }
    reader.leave();
    return true;
}

template <class OnElement>
bool walk_array(JsonTextReader& reader, OnElement&& on_element) {
    if (!reader.begin_array()) return false;
    for (std::size_t position = 0;; ++position) {
        auto more = reader.next_element(position == 0);
        if (!more) return false;
        if (!*more) break;
        if (!on_element(position)) return false;
    }
    reader.leave();
    return true;
}

bool skip(JsonTextReader& reader) { return reader.skip_value().has_value(); }

// A member the tree would hold once: the last of a repeated key wins there, so a
// repeat is left to the whole parse.
bool first_sight(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
}

bool read_text(JsonTextReader& reader, ScannedText& into) {
    if (reader.peek() != '"') return skip(reader);
    auto text = reader.read_text_view(into.decoded);
    if (!text) return false;
    into.value = *text;
    into.has_value = true;
    return true;
}

bool read_index(JsonTextReader& reader, std::optional<std::uint64_t>& into) {
    if (!is_number_start(reader.peek())) return skip(reader);
    auto number = reader.read_value();
    if (!number) return false;
    into = non_negative_index(&*number);
    return true;
}

template <class OnObject>
bool read_object_or_skip(JsonTextReader& reader, OnObject&& on_object) {
    if (reader.peek() != '{') return skip(reader);
    return on_object();
}

ScannedEventType event_type_of(std::string_view type) {
    if (is_named(type, "content_block_delta")) return ScannedEventType::content_block_delta;
    if (is_named(type, "response.output_text.delta")) return ScannedEventType::output_text_delta;
    if (is_named(type, "content_block_start")) return ScannedEventType::content_block_start;
    if (is_named(type, "response.output_text.done")) return ScannedEventType::output_text_done;
    return ScannedEventType::other;
}

// Failures and the ends of a message or response are read by the whole parse.
bool is_error_type(std::string_view type) {
    return is_named(type, "error") || is_named(type, "response.failed") || is_named(type, "response.incomplete") ||
           is_named(type, "message_stop") || is_named(type, "response.completed") || is_named(type, "response.done");
}

ScannedDeltaType delta_type_of(std::string_view type) {
    if (is_named(type, "text_delta")) return ScannedDeltaType::text_delta;
    if (is_named(type, "input_json_delta")) return ScannedDeltaType::input_json_delta;
    return ScannedDeltaType::other;
}

}  // namespace scanning
}  // namespace

std::string_view scanned_text_piece(const ScannedStreamEvent& event) {
    const ScannedText* piece = nullptr;
    switch (event.type) {
        case ScannedEventType::content_block_start: piece = &event.block_text; break;
        case ScannedEventType::content_block_delta: piece = &event.delta_text; break;
        case ScannedEventType::output_text_delta: piece = &event.delta; break;
        default: piece = &event.content; break;
    }
    return piece->has_value ? piece->value : std::string_view();
}

const ScannedStreamEvent* StreamEventScanner::scan(std::string_view payload) {
    using namespace scanning;
    ScannedStreamEvent& event = event_;
    event.type = ScannedEventType::other;
    for (ScannedText* text : {&event.id, &event.model, &event.text, &event.delta, &event.delta_text,
                              &event.delta_partial_json, &event.block_type, &event.block_id, &event.block_name,
                              &event.block_text, &event.content})
        text->has_value = false;
    event.index.reset();
    event.delta_type = ScannedDeltaType::other;
    event.fragment_count_ = 0;

    JsonTextReader reader(payload);
    std::string& key = key_;

    auto read_fragment = [&]() {
        if (event.fragment_count_ == event.fragments_.size()) event.fragments_.emplace_back();
        ScannedToolCallFragment& fragment = event.fragments_[event.fragment_count_++];
        fragment.index.reset();
        fragment.id.has_value = false;
        fragment.name.has_value = false;
        fragment.arguments.has_value = false;
        return read_object_or_skip(reader, [&] {
            unsigned seen = 0;
            return walk_object(reader, key, [&](std::string_view name) {
                if (is_named(name, "index")) return first_sight(seen, 1) && read_index(reader, fragment.index);
                if (is_named(name, "id")) return first_sight(seen, 2) && read_text(reader, fragment.id);
                if (!is_named(name, "function")) return skip(reader);
                if (!first_sight(seen, 4)) return false;
                return read_object_or_skip(reader, [&] {
                    unsigned function_seen = 0;
                    return walk_object(reader, key, [&](std::string_view member) {
                        if (is_named(member, "name")) return first_sight(function_seen, 1) && read_text(reader, fragment.name);
                        if (is_named(member, "arguments"))
                            return first_sight(function_seen, 2) && read_text(reader, fragment.arguments);
                        return skip(reader);
                    });
                });
            });
        });
    };

    // The first choice's "delta": its "content" and "tool_calls".
    auto read_choice_delta = [&]() {
        unsigned seen = 0;
        return walk_object(reader, key, [&](std::string_view name) {
            if (is_named(name, "content")) return first_sight(seen, 1) && read_text(reader, event.content);
            if (!is_named(name, "tool_calls")) return skip(reader);
            if (!first_sight(seen, 2)) return false;
            if (reader.peek() != '[') return skip(reader);
            return walk_array(reader, [&](std::size_t) { return read_fragment(); });
        });
    };

    auto read_choices = [&]() {
        return walk_array(reader, [&](std::size_t position) {
            if (position != 0) return skip(reader);
            return read_object_or_skip(reader, [&] {
                unsigned seen = 0;
                return walk_object(reader, key, [&](std::string_view name) {
                    // A choice's end is read by the whole parse.
                    if (is_named(name, "finish_reason")) return reader.peek() == 'n' && skip(reader);
                    if (!is_named(name, "delta")) return skip(reader);
                    return first_sight(seen, 1) && read_object_or_skip(reader, read_choice_delta);
                });
            });
        });
    };

    auto read_anthropic_delta = [&]() {
        unsigned seen = 0;
        return walk_object(reader, key, [&](std::string_view name) {
            if (is_named(name, "type")) {
                type_.has_value = false;
                if (!first_sight(seen, 1) || !read_text(reader, type_)) return false;
                if (type_.has_value) event.delta_type = delta_type_of(type_.value);
                return true;
            }
            if (is_named(name, "text")) return first_sight(seen, 2) && read_text(reader, event.delta_text);
            if (is_named(name, "partial_json")) return first_sight(seen, 4) && read_text(reader, event.delta_partial_json);
            if (is_named(name, "stop_reason")) return reader.peek() == 'n' && skip(reader);
            return skip(reader);
        });
    };

    auto read_content_block = [&]() {
        unsigned seen = 0;
        return walk_object(reader, key, [&](std::string_view name) {
            if (is_named(name, "type")) return first_sight(seen, 1) && read_text(reader, event.block_type);
            if (is_named(name, "id")) return first_sight(seen, 2) && read_text(reader, event.block_id);
            if (is_named(name, "name")) return first_sight(seen, 4) && read_text(reader, event.block_name);
            if (is_named(name, "text")) return first_sight(seen, 8) && read_text(reader, event.block_text);
            if (is_named(name, "input")) return false;
            return skip(reader);
        });
    };

    enum : unsigned { type_bit = 1, id_bit = 2, model_bit = 4, text_bit = 8, index_bit = 16, delta_bit = 32,
                      block_bit = 64, choices_bit = 128 };
    unsigned seen = 0;
    if (reader.peek() != '{') return nullptr;
    const bool read = walk_object(reader, key, [&](std::string_view name) {
        if (is_named(name, "type")) {
            type_.has_value = false;
            if (!first_sight(seen, type_bit) || !read_text(reader, type_)) return false;
            if (!type_.has_value) return true;
            if (is_error_type(type_.value)) return false;
            event.type = event_type_of(type_.value);
            return true;
        }
        if (is_named(name, "id")) return first_sight(seen, id_bit) && read_text(reader, event.id);
        if (is_named(name, "model")) return first_sight(seen, model_bit) && read_text(reader, event.model);
        if (is_named(name, "text")) return first_sight(seen, text_bit) && read_text(reader, event.text);
        if (is_named(name, "index")) return first_sight(seen, index_bit) && read_index(reader, event.index);
        if (is_named(name, "delta")) {
            if (!first_sight(seen, delta_bit)) return false;
            if (reader.peek() == '"') return read_text(reader, event.delta);
            return read_object_or_skip(reader, read_anthropic_delta);
        }
        if (is_named(name, "content_block")) return first_sight(seen, block_bit) && read_object_or_skip(reader, read_content_block);
        if (is_named(name, "choices")) {
            if (!first_sight(seen, choices_bit)) return false;
            if (reader.peek() != '[') return skip(reader);
            return read_choices();
        }
        // A null usage is what most chunks carry and every reader passes over.
        if (is_named(name, "usage")) return reader.peek() == 'n' && skip(reader);
        if (is_named(name, "error") || is_named(name, "message") || is_named(name, "item") || is_named(name, "response")) return false;
        return skip(reader);
    });
    if (!read || !reader.finish()) return nullptr;
    return &event;
}

}  // namespace orvel::quarn
