#pragma once
// A streaming JSON text reader whose refusals read like the record decoders the
// phone companion and the stored continuity texts were written against
// ("missing field `title` at line 1 column 42"). Record readers (memory records,
// provenance, continuity data, command inputs, injection traces) are declared as
// field tables over it, so they all share one set of texts:
//   - a record key given twice fails before its second value is read;
//   - an unknown record key is skipped with its value, whatever its depth;
//   - inside free JSON values an object keeps the last of a repeated key;
//   - the nesting limit is 128 levels ("recursion limit exceeded");
//   - every text-reader error ends with " at line <l> column <c>", where l counts
//     from 1 and c counts the bytes of that line before the point where the
//     fault was found (0 at its start).
// The value decoders (read_value_record) take an already parsed value whose
// objects visit their keys in ascending byte order; they add no position.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

// "null", "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
// A string is quoted with its quotes, backslashes and control characters escaped
// (\", \\, \t, \n, \r, \0, else \u{1f}), so a found text cannot break the message.
std::string describe_json_found(const nlohmann::json& value);
// "invalid length <reached>, expected struct <name> with <elements> elements" ("1 element").
std::string short_array_text(std::size_t reached, std::string_view name, std::size_t elements);
// "one of `a`, `b`, `c`", or "`a` or `b`" for exactly two names.
std::string expected_names_text(std::span<const std::string_view> names);

class JsonTextReader {
public:
    explicit JsonTextReader(std::string_view text, int max_depth = 128) : text_(text), remaining_depth_(max_depth) {}

    // The message with the position suffix.
    std::string error(std::string_view message) const;
    std::unexpected<std::string> failure(std::string_view message) const { return std::unexpected(error(message)); }

    // The next non-white-space byte, or nothing at the end of the text.
    std::optional<char> peek() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
        if (pos_ >= text_.size()) return std::nullopt;
        return text_[pos_];
    }
    // Only white space may follow ("trailing characters").
    Status finish();

    // Any value; objects come out with their keys in byte order, the last of a repeated key kept.
    Result<nlohmann::json> read_value();
    Status skip_value();

    // Typed members, refusing other types with "invalid type: <found>, expected <what>".
    Result<std::string> read_text();                      // "a string"
    // The same as a view into the text when it holds no escape, else decoded into
    // `scratch`; for readers that look at many strings and keep few.
    Result<std::string_view> read_text_view(std::string& scratch);
    Result<std::optional<std::string>> read_optional_text();  // null or a string
    Result<bool> read_bool();                             // "a boolean"
    Result<std::int64_t> read_i64();                      // "i64"
    Result<std::uint32_t> read_u32();                     // "u32"
    Result<std::uint64_t> read_u64();                     // "u64"
    Result<double> read_f64();                            // "f64"
    Result<std::vector<std::string>> read_text_list();    // "a sequence"
    // An object of texts ("a map", each value "a string"); a repeated key keeps the last.
    Result<std::map<std::string, std::string>> read_text_map();
    // A string naming one of `names`, or an object {"<name>": null}; the index of the name.
    Result<std::size_t> read_variant(std::span<const std::string_view> names);

    // Structure, for record readers. begin_* consume the opening bracket (white space
    // before it skipped; another value is a type error) and count depth.
    Status begin_object();
    // The next key (with its ':' consumed), or nothing once '}' was consumed.
    Result<std::optional<std::string>> next_key(bool first);
    // The same as read_text_view does (`key` set only when there is one); false
    // once '}' was consumed.
    Result<bool> next_key(bool first, std::string_view& key, std::string& scratch);
    Status begin_array();
    // Whether another element follows (consumes ','); false once ']' was consumed.
    Result<bool> next_element(bool first);
    // After the last expected element: ']' must follow ("trailing comma", "trailing characters").
    Status end_array();
    void leave() { ++remaining_depth_; }

    // A type error for the value that starts here (scalars are read to name them).
    std::unexpected<std::string> type_error(std::string_view expected);

private:
    Result<std::string> read_string_body();
    // Whether the string held an escape.
    Result<bool> read_string_body(std::string* out);
    Result<std::string_view> read_string_view(std::string& scratch);
    Result<nlohmann::json> read_number();
    Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
    Status expect_literal(std::string_view literal);
    Status enter();

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_;
};

// How a record member is completed when the input leaves it out.
enum class FieldPresence {
    required,   // absent fails ("missing field", "invalid length")
    defaulted,  // absent takes its default, in the object and the array form
    optional,   // absent is none in the object form; the array form needs the element
};

struct TextField {
    std::string_view key;
    FieldPresence presence;
    std::function<Status(JsonTextReader&)> read;
    std::function<void()> set_default;  // defaulted and optional fields
};

// Field-table entries that fill a member of the record being read.
TextField text_field(std::string_view key, std::string& target);
TextField optional_text_field(std::string_view key, std::optional<std::string>& target);
TextField text_list_field(std::string_view key, std::vector<std::string>& target);  // defaults to empty
TextField json_field(std::string_view key, nlohmann::json& target);                  // defaults to null
TextField f64_field(std::string_view key, double& target);
TextField i64_field(std::string_view key, std::int64_t& target);
TextField u32_field(std::string_view key, std::uint32_t& target, std::optional<std::uint32_t> default_value = std::nullopt);
TextField u64_field(std::string_view key, std::uint64_t& target);
// Defaults to an empty map.
TextField text_map_field(std::string_view key, std::map<std::string, std::string>& target);
TextField optional_u64_field(std::string_view key, std::optional<std::uint64_t>& target);
TextField optional_i64_field(std::string_view key, std::optional<std::int64_t>& target);  // null is none
TextField bool_field(std::string_view key, bool& target, std::optional<bool> default_value = std::nullopt);

// An object (any key order, unknown keys skipped, or refused with "unknown field
// ..." when refuse_unknown, repeated keys refused) or an array of the fields in
// order; anything else fails with "invalid type: <found>, expected struct <name>".
Status read_text_record(JsonTextReader& reader, std::string_view name, std::span<TextField> fields,
                        bool refuse_unknown = false);

// The wire records a paired phone sends or the continuity ledger stores nest at
// most 127 levels, the record's own object or array being the first: a 128th
// is refused ("recursion limit exceeded").
inline constexpr int kWireRecordMaxDepth = 127;

// Reads the whole text with `read_one`, then refuses anything but white space after it.
Status read_whole_text(std::string_view text, const std::function<Status(JsonTextReader&)>& read_one,
                       int max_depth = 128);
// One whole document as a value (a request body before its record is read from
// it): objects keep the last of a repeated key; only white space may follow.
Result<nlohmann::json> read_json_document(std::string_view text, int max_depth = kWireRecordMaxDepth);

struct ValueField {
    std::string_view key;
    FieldPresence presence;
    std::function<Status(const nlohmann::json&)> read;
    std::function<void()> set_default;
};

// A parsed value as an object (keys visited in byte order; unknown keys refused
// with "unknown field ..." when refuse_unknown, else skipped) or an array of the
// fields in order ("invalid length <n>, expected fewer elements in array" when longer).
// With `elements_before_length` a surplus array is judged only after the fields'
// elements were read, so a wrongly typed element is reported first.
Status read_value_record(const nlohmann::json& value, std::string_view name, std::span<ValueField> fields,
                         bool refuse_unknown, bool elements_before_length = false);

// Field-table entries over parsed values, as above.
ValueField value_text_field(std::string_view key, std::string& target);
ValueField value_optional_text_field(std::string_view key, std::optional<std::string>& target);
ValueField value_text_list_field(std::string_view key, std::vector<std::string>& target);
ValueField value_json_field(std::string_view key, nlohmann::json& target);
ValueField value_bool_field(std::string_view key, bool& target, std::optional<bool> default_value = std::nullopt);
ValueField value_i64_field(std::string_view key, std::int64_t& target);
ValueField value_f64_field(std::string_view key, double& target);
ValueField value_u32_field(std::string_view key, std::uint32_t& target,
                           std::optional<std::uint32_t> default_value = std::nullopt);
ValueField value_u64_field(std::string_view key, std::uint64_t& target);
// Defaults to an empty map.
ValueField value_text_map_field(std::string_view key, std::map<std::string, std::string>& target);
ValueField value_optional_u64_field(std::string_view key, std::optional<std::uint64_t>& target);

// A required member read by `read` (a nested record's value reader, or value_any).
template <class T, class Read>
ValueField value_record_field(std::string_view key, T& target, Read read) {
    return {key, FieldPresence::required,
            [&target, read](const nlohmann::json& v) -> Status {
                target = TRY(read(v));
                return {};
            },
            {}};
}

// Null is none. `presence` says whether absence is none (defaulted, also in the
// array form) or only allowed in the object form (optional).
template <class T, class Read>
ValueField value_optional_record_field(std::string_view key, std::optional<T>& target, Read read,
                                       FieldPresence presence = FieldPresence::optional) {
    return {key, presence,
            [&target, read](const nlohmann::json& v) -> Status {
                if (v.is_null()) {
                    target.reset();
                    return {};
                }
                target = TRY(read(v));
                return {};
            },
            [&target] { target.reset(); }};
}

Result<nlohmann::json> value_any(const nlohmann::json& value);
// "invalid type: <found>, expected a sequence" unless an array; the first bad element ends it.
Status value_require_array(const nlohmann::json& value);

template <class Read>
auto value_list(const nlohmann::json& value, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type>> {
    TRY(value_require_array(value));
    std::vector<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type> out;
    for (const auto& element : value) out.push_back(TRY(read(element)));
    return out;
}

// Member readers over parsed values, with the same texts as the text reader.
Result<std::string> value_text(const nlohmann::json& value);
Result<std::optional<std::string>> value_optional_text(const nlohmann::json& value);
Result<bool> value_bool(const nlohmann::json& value);
Result<std::int64_t> value_i64(const nlohmann::json& value);
Result<std::uint32_t> value_u32(const nlohmann::json& value);
Result<std::uint64_t> value_u64(const nlohmann::json& value);
Result<std::uint64_t> value_usize(const nlohmann::json& value);  // "usize"
Result<double> value_f64(const nlohmann::json& value);
Result<std::vector<std::string>> value_text_list(const nlohmann::json& value);
// An object of texts: "a map", each value "a string".
Result<std::map<std::string, std::string>> value_text_map(const nlohmann::json& value);
Result<std::size_t> value_variant(const nlohmann::json& value, std::span<const std::string_view> names);

}  // namespace orvel
