/*
 * Builds one JSON object as text in a single growing buffer: the constructor opens the brace, each
 * member call goes through key() and appends its value, and finish() closes the brace and hands
 * the buffer over. Members stand in call order, and their names are not checked for duplicates.
 */
#include "core/json_record_writer.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"

namespace orvel {

void JsonRecordWriter::key(std::string_view name) {
    // The comma goes before each member but the first, so no call needs to know whether another
    // one follows.
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, name);
    out_.push_back(':');
}

JsonRecordWriter& JsonRecordWriter::text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
    return *this;
}

JsonRecordWriter& JsonRecordWriter::optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return null(name);
    return text(name, *value);
}

JsonRecordWriter& JsonRecordWriter::integer(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

JsonRecordWriter& JsonRecordWriter::unsigned_integer(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

JsonRecordWriter& JsonRecordWriter::optional_unsigned_integer(std::string_view name,
                                                              const std::optional<std::uint64_t>& value) {
    if (!value) return null(name);
    return unsigned_integer(name, *value);
}

JsonRecordWriter& JsonRecordWriter::boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

JsonRecordWriter& JsonRecordWriter::number(std::string_view name, double value) {
    key(name);
    append_json_float(out_, value);
    return *this;
}

JsonRecordWriter& JsonRecordWriter::text_list(std::string_view name, std::span<const std::string> values) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out_.push_back(',');
        append_json_string(out_, values[i]);
    }
    out_.push_back(']');
    return *this;
}

JsonRecordWriter& JsonRecordWriter::value(std::string_view name, const nlohmann::json& value) {
    auto text = canonical_json_text(value);
    return raw(name, text ? *text : "null");
}

// The text goes in unchecked and is copied at once. It must be one complete JSON value; an empty
// view would leave a name without a value.
JsonRecordWriter& JsonRecordWriter::raw(std::string_view name, std::string_view json_text) {
    key(name);
    out_ += json_text;
    return *this;
}

JsonRecordWriter& JsonRecordWriter::raw_array(std::string_view name, std::span<const std::string_view> elements) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out_.push_back(',');
        out_ += elements[i];
    }
    out_.push_back(']');
    return *this;
}

// Call it once and last: the buffer is moved out, so nothing further can be appended to this
// record. With no members the result is {}.
std::string JsonRecordWriter::finish() {
    out_.push_back('}');
    return std::move(out_);
}

// Same joining as raw_array, but as a text of its own; no elements give [].
std::string json_array_text(std::span<const std::string> elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += elements[i];
    }
    out.push_back(']');
    return out;
}

}  // namespace orvel
