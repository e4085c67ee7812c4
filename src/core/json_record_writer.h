#pragma once
// Compact JSON text of a record written member by member in its declared order,
// with the canonical string and float rules (core/canonical_json.h). Free JSON
// values inside a record are written as canonical text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

class JsonRecordWriter {
public:
    JsonRecordWriter() { out_.push_back('{'); }

    JsonRecordWriter& text(std::string_view key, std::string_view value);
    JsonRecordWriter& optional_text(std::string_view key, const std::optional<std::string>& value);
    JsonRecordWriter& integer(std::string_view key, std::int64_t value);
    JsonRecordWriter& unsigned_integer(std::string_view key, std::uint64_t value);
    // None is written as null.
    JsonRecordWriter& optional_unsigned_integer(std::string_view key, const std::optional<std::uint64_t>& value);
    JsonRecordWriter& boolean(std::string_view key, bool value);
    // A finite double in the canonical float form, null otherwise.
    JsonRecordWriter& number(std::string_view key, double value);
    JsonRecordWriter& text_list(std::string_view key, std::span<const std::string> values);
    // A free JSON value as canonical text (a value the writer refuses is written as null).
    JsonRecordWriter& value(std::string_view key, const nlohmann::json& value);
    // Text that is already JSON (a nested record's own text form, or "null").
    JsonRecordWriter& raw(std::string_view key, std::string_view json_text);
    JsonRecordWriter& null(std::string_view key) { return raw(key, "null"); }
    // "[" elements "]", each already JSON text, written where it ends up.
    JsonRecordWriter& raw_array(std::string_view key, std::span<const std::string_view> elements);
    // Room for a long text ahead, so it is not copied again each time it outgrows its buffer.
    JsonRecordWriter& reserve(std::size_t bytes) {
        out_.reserve(bytes);
        return *this;
    }

    std::string finish();

private:
    void key(std::string_view name);

    std::string out_;
    bool first_ = true;
};

// "[" elements "]", each already JSON text.
std::string json_array_text(std::span<const std::string> elements);

}  // namespace orvel
