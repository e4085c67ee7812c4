/*
 * Reads JSON in two ways that mirror each other: JsonTextReader walks the text with a cursor, and
 * the value_ functions convert an already parsed tree. Records are described by tables of fields,
 * each pairing a key with a function that writes into the caller's variable; read_text_record and
 * read_value_record walk such a table, taking an object by key or an array by position. The
 * reader's methods share pos_ and remaining_depth_: after begin_array or begin_object the caller
 * loops on next_element or next_key, reads one value per turn and calls leave() at the end.
 */
#include "core/json_text_reader.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/utf8.h"

namespace orvel {

namespace {

// Where the run of plain string bytes starting at `at` ends: at the first quote,
// backslash, control or non-ASCII byte, or the end of the text. Eight bytes are
// looked at together: each flag marks such a byte and the lowest flag is exact,
// so on a little-endian machine it tells how many plain bytes lead the word.
std::size_t end_of_plain_bytes(std::string_view text, std::size_t at) {
    // The start must not exceed text.size(), or the subtraction in the loop condition would wrap.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // Subtracting limit from every byte sets the top bit of those below it; ~word drops bytes that
    // had it set already. With limit 0x20, byte 0x1F gives 0xFF and is flagged, while 0x41 gives
    // 0x21 and is not. A borrow can wrongly flag a byte above a flagged one, never one below.
    auto has_byte_below = [](std::uint64_t word, unsigned char limit) { return (word - ones * limit) & ~word & highs; };
    // XOR turns each byte equal to the wanted one into zero, the one value below 1.
    auto has_byte = [&](std::uint64_t word, unsigned char byte) { return has_byte_below(word ^ (ones * byte), 1); };
    for (std::uint64_t word; text.size() - at >= sizeof word; at += sizeof word) {
        std::memcpy(&word, text.data() + at, sizeof word);
        const std::uint64_t flags =
            (word & highs) | has_byte_below(word, 0x20) | has_byte(word, '"') | has_byte(word, '\\');
        if (!flags) continue;
        // A quote in the third byte sets bit 23, and 23 / 8 = 2 plain bytes come before it.
        if constexpr (std::endian::native == std::endian::little) return at + std::countr_zero(flags) / 8;
        // On other byte orders the lowest flag need not belong to the first such byte in the text,
        // so the loop below finds the place.
        break;
    }
    // Handles the last bytes, fewer than eight, and the flagged word after the break.
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at;
    }
    return at;
}

std::unexpected<std::string> value_type_error(const nlohmann::json& found, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json_found(found), expected));
}

// Double-quoted, escaping what would break the message: quotes, backslashes
// and control characters; every other character stays as it is.
std::string quoted_found_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\u{{{:x}}}", byte);
                else out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

// The wording goes into type errors, and redact_found_strings searches errors for exactly this
// text of a string, so messages must embed it unaltered. Arrays and objects are named by kind
// only, without their contents.
std::string describe_json_found(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", format_json_float(value.get<double>()));
        case nlohmann::json::value_t::string: return "string " + quoted_found_text(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// For reached 1, name X and 3 elements: "invalid length 1, expected struct X with 3 elements". The
// record readers pass the index of the first field left without a value or default.
std::string short_array_text(std::size_t reached, std::string_view name, std::size_t elements) {
    return fmt::format("invalid length {}, expected struct {} with {} element{}", reached, name, elements,
                       elements == 1 ? "" : "s");
}

std::string expected_names_text(std::span<const std::string_view> names) {
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string JsonTextReader::error(std::string_view message) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i)
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return fmt::format("{} at line {} column {}", message, line, pos_ - line_start);
}

// Belongs after the last value: white space may remain, but any other byte is an error.
Status JsonTextReader::finish() {
    if (peek()) return failure("trailing characters");
    return {};
}

// Each successful enter() needs a matching leave() once the container closes. With
// remaining_depth_ at 1 an outer array is accepted, and one nested in it brings the count to -1
// and fails. This bounds the recursion of read_value and skip_value, and so the stack they use.
Status JsonTextReader::enter() {
    if (--remaining_depth_ < 0) return failure("recursion limit exceeded");
    return {};
}

// Stops at the first byte that differs, so pos_ marks the place of the error. What follows the
// literal is not looked at: in nullx the x is left for the next check to refuse.
Status JsonTextReader::expect_literal(std::string_view literal) {
    for (char c : literal) {
        if (pos_ >= text_.size()) return failure("EOF while parsing a value");
        if (text_[pos_] != c) return failure("expected ident");
        ++pos_;
    }
    return {};
}

Result<std::string> JsonTextReader::read_string_body() {
    std::string out;
    TRY(read_string_body(&out));
    return out;
}

// Without `out` the string is only checked, as skipping a value needs.
Result<bool> JsonTextReader::read_string_body(std::string* out) {
    // pos_ is at the opening quote.
    ++pos_;
    const auto append_byte = [out](char c) {
        if (out) out->push_back(c);
    };
    // Returned so that read_string_view can tell whether the raw bytes already are the decoded
    // text.
    bool escaped = false;
    while (true) {
        // Bytes that stand for themselves are collected as one run and appended together, not one
        // by one.
        const std::size_t run = pos_;
        pos_ = end_of_plain_bytes(text_, pos_);
        // A non-ASCII byte ends the plain bytes but not the run: its UTF-8 sequence is checked and
        // the scan goes on behind it. The loop leaves pos_ at a quote, a backslash, a control byte
        // or the end.
        while (pos_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            const auto decoded = utf8::decode_at(text_, pos_);
            if (!decoded.valid) return failure("invalid unicode code point");
            pos_ = end_of_plain_bytes(text_, pos_ + decoded.length);
        }
        // The run must go out before the byte that ended it is handled, or an escape would land
        // ahead of the text preceding it.
        if (out) out->append(text_.data() + run, pos_ - run);
        if (pos_ >= text_.size()) return failure("EOF while parsing a string");
        const char c = text_[pos_++];
        if (c == '"') return escaped;
        if (c != '\\') return failure("control character (\\u0000-\\u001F) found while parsing a string");
        escaped = true;
        if (pos_ >= text_.size()) return failure("EOF while parsing a string");
        const char escape = text_[pos_++];
        switch (escape) {
            case '"': append_byte('"'); break;
            case '\\': append_byte('\\'); break;
            case '/': append_byte('/'); break;
            case 'b': append_byte('\b'); break;
            case 'f': append_byte('\f'); break;
            case 'n': append_byte('\n'); break;
            case 'r': append_byte('\r'); break;
            case 't': append_byte('\t'); break;
            case 'u': {
                const auto hex4 = [&]() -> Result<char32_t> {
                    if (text_.size() - pos_ < 4) {
                        pos_ = text_.size();
                        return failure("EOF while parsing a string");
                    }
                    char32_t value = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = text_[pos_++];
                        value <<= 4;
                        if (h >= '0' && h <= '9') value |= static_cast<char32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f') value |= static_cast<char32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') value |= static_cast<char32_t>(h - 'A' + 10);
                        else return failure("invalid escape");
                    }
                    return value;
                };
                char32_t scalar = TRY(hex4());
                // A low surrogate may only come second, so one met here has no partner.
                if (scalar >= 0xDC00 && scalar <= 0xDFFF) return failure("lone leading surrogate in hex escape");
                if (scalar >= 0xD800 && scalar <= 0xDBFF) {
                    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return failure("unexpected end of hex escape");
                    pos_ += 2;
                    const char32_t low = TRY(hex4());
                    if (low < 0xDC00 || low > 0xDFFF) return failure("lone leading surrogate in hex escape");
                    scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) utf8::append(*out, scalar);
                break;
            }
            default: return failure("invalid escape");
        }
    }
}

// pos_ must be at a minus sign or a digit: the first byte is read without a bounds check. The
// grammar is checked by hand, then the token is converted: nonnegative integers to unsigned,
// negative ones to signed, and everything else to double. The stored kind matters, because
// read_i64 and read_unsigned decide by it.
Result<nlohmann::json> JsonTextReader::read_number() {
    const std::size_t start = pos_;
    bool negative = false, is_float = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    const auto digit_at = [&](std::size_t at) { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; };
    if (!digit_at(pos_)) return failure(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
    // A leading zero must stand alone: 0 and 0.5 pass, 01 and -01 do not.
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit_at(pos_)) return failure("invalid number");
    } else {
        while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        // A fraction or exponent makes the number a float even when its value is whole, as in 1.0
        // or 1e3.
        is_float = true;
        ++pos_;
        if (!digit_at(pos_)) return failure(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
        while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit_at(pos_)) return failure(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
        while (digit_at(pos_)) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (!is_float) {
        if (negative) {
            std::int64_t value = 0;
            // Out of range is no error here: -9223372036854775808 fits, while -9223372036854775809
            // goes on to the conversion to double.
            if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc{}) return value;
        } else {
            std::uint64_t value = 0;
            // 18446744073709551615 stays an integer; one more becomes a double.
            if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc{}) return value;
        }
    }
    // strtod needs a terminating zero, which a view into the text does not promise.
    const std::string owned(token);
    errno = 0;
    const double value = std::strtod(owned.c_str(), nullptr);
    // Overflow gives infinity, as for 1e400, which JSON cannot express. Underflow such as 1e-400
    // stays finite and is accepted.
    if (!std::isfinite(value)) return failure("number out of range");
    return value;
}

// The first byte decides the kind of value. Nested values come back through here, each container
// taking one depth level until its leave().
Result<nlohmann::json> JsonTextReader::read_value() {
    const auto next = peek();
    if (!next) return failure("EOF while parsing a value");
    switch (*next) {
        case 'n': TRY(expect_literal("null")); return nullptr;
        case 't': TRY(expect_literal("true")); return true;
        case 'f': TRY(expect_literal("false")); return false;
        case '"': return nlohmann::json(TRY(read_string_body()));
        case '[': {
            TRY(begin_array());
            nlohmann::json out = nlohmann::json::array();
            for (bool first = true; TRY(next_element(first)); first = false) out.push_back(TRY(read_value()));
            leave();
            return out;
        }
        case '{': {
            TRY(begin_object());
            nlohmann::json out = nlohmann::json::object();
            for (bool first = true;; first = false) {
                auto key = TRY(next_key(first));
                if (!key) break;
                // A repeated key overwrites, so the last value stands; read_text_record by
                // contrast refuses a repeated known field.
                out[*key] = TRY(read_value());
            }
            leave();
            return out;
        }
        default:
            if (*next == '-' || (*next >= '0' && *next <= '9')) return read_number();
            return failure("expected value");
    }
}

// The same checks and refusals as read_value, without building the value.
Status JsonTextReader::skip_value() {
    const auto next = peek();
    if (!next) return failure("EOF while parsing a value");
    switch (*next) {
        case 'n': return expect_literal("null");
        case 't': return expect_literal("true");
        case 'f': return expect_literal("false");
        case '"':
            TRY(read_string_body(nullptr));
            return {};
        case '[':
            TRY(begin_array());
            for (bool first = true; TRY(next_element(first)); first = false) TRY(skip_value());
            leave();
            return {};
        case '{': {
            TRY(begin_object());
            // Both are reused for all keys of this object, so checking a key needs no new string
            // each time.
            std::string_view key;
            std::string scratch;
            for (bool first = true;; first = false) {
                if (!TRY(next_key(first, key, scratch))) break;
                TRY(skip_value());
            }
            leave();
            return {};
        }
        default: {
            if (*next != '-' && (*next < '0' || *next > '9')) return failure("expected value");
            // A short integer without a leading zero is valid as it stands; any other
            // number is read whole for its checks.
            const std::size_t digits_start = pos_ + (*next == '-' ? 1 : 0);
            std::size_t end = digits_start;
            while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
            const std::size_t digits = end - digits_start;
            // Up to 18 digits fit any 64-bit integer, the largest being 999999999999999999, so no
            // range check is needed. A lone minus has 0 digits and 01 starts with a zero; both go
            // to read_number, which refuses them. 1.5 goes there as well, because of the byte
            // after its digits.
            const bool is_short_integer = digits > 0 && digits < 19 && (digits == 1 || text_[digits_start] != '0') &&
                                          (end == text_.size() || (text_[end] != '.' && text_[end] != 'e' && text_[end] != 'E'));
            if (is_short_integer) {
                pos_ = end;
                return {};
            }
            TRY(read_number());
            return {};
        }
    }
}

// The caller must not have consumed any of the value. Arrays and objects are told by their bracket
// alone and not read; a scalar is read so that its content can be shown, as in "invalid type:
// integer `42`, expected a string". If that scalar is itself malformed, its syntax error is
// returned instead.
std::unexpected<std::string> JsonTextReader::type_error(std::string_view expected) {
    const auto next = peek();
    if (!next) return failure("EOF while parsing a value");
    nlohmann::json found;
    if (*next == '[') found = nlohmann::json::array();
    else if (*next == '{') found = nlohmann::json::object();
    else {
        auto value = read_value();
        if (!value) return std::unexpected(value.error());
        found = std::move(*value);
    }
    return failure(fmt::format("invalid type: {}, expected {}", describe_json_found(found), expected));
}

// At the end of the text next is empty, which also differs from a quote, and type_error then
// reports the EOF. The other typed readers rely on this too.
Result<std::string> JsonTextReader::read_text() {
    const auto next = peek();
    if (next != '"') return type_error("a string");
    return read_string_body();
}

// The view points into the text or into scratch, so it holds only while both live and scratch is
// unchanged.
Result<std::string_view> JsonTextReader::read_text_view(std::string& scratch) {
    const auto next = peek();
    if (next != '"') return type_error("a string");
    return read_string_view(scratch);
}

// Tries the cheapest way first: a plain string as a view, then a checked one without escapes as a
// view, and only a string with escapes is decoded into scratch. pos_ must be at the opening quote.
Result<std::string_view> JsonTextReader::read_string_view(std::string& scratch) {
    const std::size_t open = pos_;
    // Most strings are plain ASCII up to their closing quote: nothing to check or decode.
    if (const std::size_t end = end_of_plain_bytes(text_, open + 1); end < text_.size() && text_[end] == '"') {
        pos_ = end + 1;
        return text_.substr(open + 1, end - open - 1);
    }
    // pos_ is now behind the closing quote, hence the 2 for both quotes. This path serves text
    // with non-ASCII characters, whose raw bytes are the result.
    if (!TRY(read_string_body(nullptr))) return text_.substr(open + 1, pos_ - open - 2);
    // Escapes were found, so the string is read a second time from its opening quote, now with a
    // target.
    pos_ = open;
    scratch.clear();
    TRY(read_string_body(&scratch));
    return std::string_view(scratch);
}

Result<std::optional<std::string>> JsonTextReader::read_optional_text() {
    const auto next = peek();
    if (next == 'n') {
        TRY(expect_literal("null"));
        return std::optional<std::string>{};
    }
    if (next != '"') return type_error("a string");
    return std::optional<std::string>(TRY(read_string_body()));
}

Result<bool> JsonTextReader::read_bool() {
    const auto next = peek();
    if (next == 't') {
        TRY(expect_literal("true"));
        return true;
    }
    if (next == 'f') {
        TRY(expect_literal("false"));
        return false;
    }
    return type_error("a boolean");
}

Result<std::int64_t> JsonTextReader::read_i64() {
    const auto next = peek();
    if (!next || !(*next == '-' || (*next >= '0' && *next <= '9'))) return type_error("i64");
    const auto number = TRY(read_number());
    // An integer too large for 64 bits has become a double in read_number and is refused here, as
    // 1.0 is.
    if (number.is_number_float()) return failure(fmt::format("invalid type: {}, expected i64", describe_json_found(number)));
    // Nonnegative numbers are stored unsigned, so 9223372036854775808 would turn negative in the
    // conversion below without this test.
    if (number.is_number_unsigned() &&
        number.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return failure(fmt::format("invalid value: {}, expected i64", describe_json_found(number)));
    return number.get<std::int64_t>();
}

Result<std::uint64_t> JsonTextReader::read_unsigned(std::uint64_t max, std::string_view type_name) {
    const auto next = peek();
    if (!next || !(*next == '-' || (*next >= '0' && *next <= '9'))) return type_error(type_name);
    const auto number = TRY(read_number());
    if (number.is_number_float())
        return failure(fmt::format("invalid type: {}, expected {}", describe_json_found(number), type_name));
    // A number with a minus sign is stored signed, so -5 fails the first test and the second
    // compares unsigned values only. For u32, 4294967296 is one above max and is refused.
    if (!number.is_number_unsigned() || number.get<std::uint64_t>() > max)
        return failure(fmt::format("invalid value: {}, expected {}", describe_json_found(number), type_name));
    return number.get<std::uint64_t>();
}

Result<std::uint32_t> JsonTextReader::read_u32() {
    return static_cast<std::uint32_t>(TRY(read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32")));
}

Result<std::uint64_t> JsonTextReader::read_u64() {
    return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<double> JsonTextReader::read_f64() {
    const auto next = peek();
    if (!next || !(*next == '-' || (*next >= '0' && *next <= '9'))) return type_error("f64");
    // Integers are accepted too and converted; beyond 2^53 the nearest double may differ from the
    // written value.
    return TRY(read_number()).get<double>();
}

Result<std::vector<std::string>> JsonTextReader::read_text_list() {
    if (peek() != '[') return type_error("a sequence");
    TRY(begin_array());
    std::vector<std::string> out;
    for (bool first = true; TRY(next_element(first)); first = false) out.push_back(TRY(read_text()));
    leave();
    return out;
}

Result<std::map<std::string, std::string>> JsonTextReader::read_text_map() {
    TRY(begin_object());
    std::map<std::string, std::string> out;
    for (bool first = true;; first = false) {
        auto key = TRY(next_key(first));
        if (!key) break;
        out.insert_or_assign(std::move(*key), TRY(read_text()));
    }
    leave();
    return out;
}

// Returns the index of the name in names, so the order of that list is part of the contract with
// the caller. A variant may be written as "name" or as {"name": null}.
Result<std::size_t> JsonTextReader::read_variant(std::span<const std::string_view> names) {
    const auto match = [&](const std::string& text) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == text) return i;
        return failure(fmt::format("unknown variant `{}`, expected {}", text, expected_names_text(names)));
    };
    const auto next = peek();
    if (next == '"') return match(TRY(read_string_body()));
    if (next != '{') return type_error("string or map");
    TRY(begin_object());
    auto key = TRY(next_key(true));
    if (!key) return failure("expected value");
    // The name is checked before the value, so an unknown variant is reported even when its value
    // is wrong too.
    const std::size_t index = TRY(match(*key));
    if (peek() != 'n') return type_error("unit");
    TRY(expect_literal("null"));
    // The closing brace is checked here by hand, since next_key would accept a comma and a second
    // member.
    const auto close = peek();
    if (!close) return failure("EOF while parsing an object");
    if (*close != '}') return failure("expected value");
    ++pos_;
    leave();
    return index;
}

// White space may come before the bracket, and a caller that did not look at
// the value first gets a type error instead of a misread.
Status JsonTextReader::begin_object() {
    if (peek() != '{') return type_error("a map");
    // enter() runs while pos_ is still at the bracket, so a depth error belongs to that place.
    TRY(enter());
    ++pos_;  // '{'
    return {};
}

Result<std::optional<std::string>> JsonTextReader::next_key(bool first) {
    std::string scratch;
    std::string_view key;
    if (!TRY(next_key(first, key, scratch))) return std::optional<std::string>{};
    // The view may point into the local scratch, so the key is copied before returning.
    return std::optional<std::string>(key);
}

// Moves to the next member and leaves pos_ behind its colon, where the caller must read or skip
// the value before asking again. false means the closing brace has been consumed; the caller then
// calls leave(). key stays valid until scratch is used again.
Result<bool> JsonTextReader::next_key(bool first, std::string_view& key, std::string& scratch) {
    auto next = peek();
    if (!next) return failure("EOF while parsing an object");
    if (*next == '}') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (*next != ',') return failure("expected `,` or `}`");
        ++pos_;
        next = peek();
        if (!next) return failure("EOF while parsing a value");
        if (*next == '}') return failure("trailing comma");
    }
    if (*next != '"') return failure("key must be a string");
    key = TRY(read_string_view(scratch));
    next = peek();
    if (!next) return failure("EOF while parsing an object");
    if (*next != ':') return failure("expected `:`");
    ++pos_;
    return true;
}

Status JsonTextReader::begin_array() {
    if (peek() != '[') return type_error("a sequence");
    TRY(enter());
    ++pos_;  // '['
    return {};
}

// Like next_key, but nothing of the element is consumed: true leaves pos_ at its first byte. An
// immediate closing bracket is accepted for an empty array; after a comma it is an error.
Result<bool> JsonTextReader::next_element(bool first) {
    auto next = peek();
    if (!next) return failure("EOF while parsing a list");
    if (*next == ']') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (*next != ',') return failure("expected `,` or `]`");
        ++pos_;
        next = peek();
        if (!next) return failure("EOF while parsing a value");
        if (*next == ']') return failure("trailing comma");
    }
    return true;
}

// For a caller that knows how many elements it wants and has read them all. A further element is
// an error, and on success leave() has been called already, so the caller must not call it again.
Status JsonTextReader::end_array() {
    auto next = peek();
    if (!next) return failure("EOF while parsing a list");
    if (*next == ']') {
        ++pos_;
        leave();
        return {};
    }
    if (*next == ',') {
        ++pos_;
        if (peek() == ']') return failure("trailing comma");
    }
    return failure("trailing characters");
}

// The lambda keeps a reference, so target must outlive the field table; this holds for all the
// field makers below. The empty last member is the default setter: the record readers fail on an
// absent required field before they would call it.
TextField text_field(std::string_view key, std::string& target) {
    return {key, FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_text());
                return {};
            },
            {}};
}

// An absent object member and a written null both clear the target. In the array form an optional
// field has to be present, since only defaulted ones may be left off the end.
TextField optional_text_field(std::string_view key, std::optional<std::string>& target) {
    return {key, FieldPresence::optional,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_optional_text());
                return {};
            },
            [&target] { target.reset(); }};
}

// Absence gives an empty list, but a written null is a type error.
TextField text_list_field(std::string_view key, std::vector<std::string>& target) {
    return {key, FieldPresence::defaulted,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_text_list());
                return {};
            },
            [&target] { target.clear(); }};
}

TextField json_field(std::string_view key, nlohmann::json& target) {
    return {key, FieldPresence::defaulted,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_value());
                return {};
            },
            [&target] { target = nullptr; }};
}

TextField f64_field(std::string_view key, double& target) {
    return {key, FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_f64());
                return {};
            },
            {}};
}

TextField i64_field(std::string_view key, std::int64_t& target) {
    return {key, FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_i64());
                return {};
            },
            {}};
}

// Giving a default makes the field defaulted, omitting it makes it required. In the second case
// the setter is never called, so the 0 of value_or is never stored.
TextField u32_field(std::string_view key, std::uint32_t& target, std::optional<std::uint32_t> default_value) {
    return {key, default_value ? FieldPresence::defaulted : FieldPresence::required,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_u32());
                return {};
            },
            [&target, default_value] { target = default_value.value_or(0); }};
}

TextField u64_field(std::string_view key, std::uint64_t& target) {
    return {key, FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_u64());
                return {};
            },
            {}};
}

TextField text_map_field(std::string_view key, std::map<std::string, std::string>& target) {
    return {key, FieldPresence::defaulted,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_text_map());
                return {};
            },
            [&target] { target.clear(); }};
}

TextField optional_u64_field(std::string_view key, std::optional<std::uint64_t>& target) {
    return {key, FieldPresence::optional,
            [&target](JsonTextReader& r) -> Status {
                if (r.peek() == 'n') {
                    // skip_value checks the whole literal, so a word like nope fails instead of
                    // counting as null.
                    TRY(r.skip_value());
                    target.reset();
                    return {};
                }
                target = TRY(r.read_u64());
                return {};
            },
            [&target] { target.reset(); }};
}

TextField optional_i64_field(std::string_view key, std::optional<std::int64_t>& target) {
    return {key, FieldPresence::optional,
            [&target](JsonTextReader& r) -> Status {
                if (r.peek() == 'n') {
                    TRY(r.skip_value());
                    target.reset();
                    return {};
                }
                target = TRY(r.read_i64());
                return {};
            },
            [&target] { target.reset(); }};
}

TextField bool_field(std::string_view key, bool& target, std::optional<bool> default_value) {
    return {key, default_value ? FieldPresence::defaulted : FieldPresence::required,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_bool());
                return {};
            },
            [&target, default_value] { target = default_value.value_or(false); }};
}

// From here on the fields read a parsed value instead of text. Presence and defaults match the
// makers of the same kind above, so both tables treat absent members alike.
ValueField value_text_field(std::string_view key, std::string& target) {
    return {key, FieldPresence::required, [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_text(v));
                return {};
            },
            {}};
}

ValueField value_optional_text_field(std::string_view key, std::optional<std::string>& target) {
    return {key, FieldPresence::optional,
            [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_optional_text(v));
                return {};
            },
            [&target] { target.reset(); }};
}

ValueField value_text_list_field(std::string_view key, std::vector<std::string>& target) {
    return {key, FieldPresence::defaulted,
            [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_text_list(v));
                return {};
            },
            [&target] { target.clear(); }};
}

ValueField value_json_field(std::string_view key, nlohmann::json& target) {
    return {key, FieldPresence::defaulted, [&target](const nlohmann::json& v) -> Status {
                target = v;
                return {};
            },
            [&target] { target = nullptr; }};
}

ValueField value_bool_field(std::string_view key, bool& target, std::optional<bool> default_value) {
    return {key, default_value ? FieldPresence::defaulted : FieldPresence::required,
            [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_bool(v));
                return {};
            },
            [&target, default_value] { target = default_value.value_or(false); }};
}

ValueField value_i64_field(std::string_view key, std::int64_t& target) {
    return {key, FieldPresence::required, [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_i64(v));
                return {};
            },
            {}};
}

ValueField value_f64_field(std::string_view key, double& target) {
    return {key, FieldPresence::required, [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_f64(v));
                return {};
            },
            {}};
}

ValueField value_u32_field(std::string_view key, std::uint32_t& target, std::optional<std::uint32_t> default_value) {
    return {key, default_value ? FieldPresence::defaulted : FieldPresence::required,
            [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_u32(v));
                return {};
            },
            [&target, default_value] { target = default_value.value_or(0); }};
}

ValueField value_u64_field(std::string_view key, std::uint64_t& target) {
    return {key, FieldPresence::required, [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_u64(v));
                return {};
            },
            {}};
}

ValueField value_text_map_field(std::string_view key, std::map<std::string, std::string>& target) {
    return {key, FieldPresence::defaulted,
            [&target](const nlohmann::json& v) -> Status {
                target = TRY(value_text_map(v));
                return {};
            },
            [&target] { target.clear(); }};
}

ValueField value_optional_u64_field(std::string_view key, std::optional<std::uint64_t>& target) {
    return {key, FieldPresence::optional,
            [&target](const nlohmann::json& v) -> Status {
                // null has to be caught first, because value_u64 would refuse it.
                if (v.is_null()) {
                    target.reset();
                    return {};
                }
                target = TRY(value_u64(v));
                return {};
            },
            [&target] { target.reset(); }};
}

// Reordering the table changes what an array means, since its elements are matched by position.
// Fields are written as they are read: after a failure some targets hold new values and others old
// ones, and the caller should discard them all.
Status read_text_record(JsonTextReader& reader, std::string_view name, std::span<TextField> fields,
                        bool refuse_unknown) {
    const auto next = reader.peek();
    if (!next) return reader.failure("EOF while parsing a value");
    if (*next == '[') {
        TRY(reader.begin_array());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!TRY(reader.next_element(i == 0))) {
                // The array closed early: defaults complete it up to the first member without one.
                for (std::size_t j = i; j < fields.size(); ++j) {
                    // With three fields, the second defaulted and the third required, [1] closes
                    // at i = 1: the second gets its default and the third fails with length 2. An
                    // optional field fails here as well.
                    if (fields[j].presence != FieldPresence::defaulted) {
                        reader.leave();
                        return reader.failure(short_array_text(j, name, fields.size()));
                    }
                    fields[j].set_default();
                }
                reader.leave();
                return {};
            }
            TRY(fields[i].read(reader));
        }
        return reader.end_array();
    }
    if (*next != '{') return reader.type_error(fmt::format("struct {}", name));

    TRY(reader.begin_object());
    // Needed twice: to refuse a repeated field and to find the absent ones afterwards.
    std::vector<bool> seen(fields.size(), false);
    for (bool first = true;; first = false) {
        auto key = TRY(reader.next_key(first));
        if (!key) break;
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].key == *key) index = i;
        if (index == fields.size()) {
            if (refuse_unknown) {
                std::vector<std::string_view> names;
                for (const auto& field : fields) names.push_back(field.key);
                return reader.failure(fmt::format("unknown field `{}`, expected {}", *key, expected_names_text(names)));
            }
            // The unknown value must still be well-formed, and it has to be passed over for
            // next_key to find the comma.
            TRY(reader.skip_value());
            continue;
        }
        // Only known fields are checked: unknown keys may repeat when they are ignored.
        if (seen[index]) return reader.failure(fmt::format("duplicate field `{}`", *key));
        seen[index] = true;
        TRY(fields[index].read(reader));
    }
    reader.leave();
    // Runs after the whole object is read, so a syntax error or bad value is reported before a
    // missing field. Absent optional and defaulted fields are set here, which overwrites whatever
    // the target held.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (fields[i].presence == FieldPresence::required)
            return reader.failure(fmt::format("missing field `{}`", fields[i].key));
        fields[i].set_default();
    }
    return {};
}

// read_one must consume exactly one value; finish() then refuses anything but white space behind
// it.
Status read_whole_text(std::string_view text, const std::function<Status(JsonTextReader&)>& read_one,
                       int max_depth) {
    JsonTextReader reader(text, max_depth);
    TRY(read_one(reader));
    return reader.finish();
}

Result<nlohmann::json> read_json_document(std::string_view text, int max_depth) {
    JsonTextReader reader(text, max_depth);
    auto value = TRY(reader.read_value());
    TRY(reader.finish());
    return value;
}

// The tree counterpart of read_text_record, with messages free of line and column.
// elements_before_length decides which error wins for an array that is too long and also holds a
// wrong element: if true the element is reported, if false the length.
Status read_value_record(const nlohmann::json& value, std::string_view name, std::span<ValueField> fields,
                         bool refuse_unknown, bool elements_before_length) {
    if (value.is_array()) {
        if (!elements_before_length && value.size() > fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < value.size()) {
                TRY(fields[i].read(value[i]));
                continue;
            }
            if (fields[i].presence != FieldPresence::defaulted)
                return fail(short_array_text(i, name, fields.size()));
            fields[i].set_default();
        }
        // Can be true only when elements_before_length is set; otherwise the first check has
        // returned already.
        if (value.size() > fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return {};
    }
    if (!value.is_object()) return value_type_error(value, fmt::format("struct {}", name));

    // No duplicate check is needed: an object in a tree holds each key once. Members come in
    // ascending key order, so of several bad members the one with the smallest key is reported.
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].key == it.key()) index = i;
        if (index == fields.size()) {
            if (!refuse_unknown) continue;
            std::vector<std::string_view> names;
            for (const auto& field : fields) names.push_back(field.key);
            return fail(fmt::format("unknown field `{}`, expected {}", it.key(), expected_names_text(names)));
        }
        seen[index] = true;
        TRY(fields[index].read(it.value()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (fields[i].presence == FieldPresence::required) return fail(fmt::format("missing field `{}`", fields[i].key));
        fields[i].set_default();
    }
    return {};
}

Result<nlohmann::json> value_any(const nlohmann::json& value) { return value; }

Status value_require_array(const nlohmann::json& value) {
    if (!value.is_array()) return value_type_error(value, "a sequence");
    return {};
}

Result<std::string> value_text(const nlohmann::json& value) {
    if (!value.is_string()) return value_type_error(value, "a string");
    return value.get<std::string>();
}

Result<std::optional<std::string>> value_optional_text(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(value_text(value)));
}

Result<bool> value_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return value_type_error(value, "a boolean");
    return value.get<bool>();
}

Result<std::int64_t> value_i64(const nlohmann::json& value) {
    // Tested first because is_number_integer() is true for unsigned values too, and one above
    // 9223372036854775807 would wrap in the conversion.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: {}, expected i64", describe_json_found(value)));
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return value_type_error(value, "i64");
}

namespace {

Result<std::uint64_t> value_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view type_name) {
    // True for signed and unsigned storage alike, so a tree that holds 5 as a signed number is
    // accepted. A float is refused even when whole.
    if (!value.is_number_integer()) return value_type_error(value, type_name);
    const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    // The negative test must come first: -1 converted to unsigned is 18446744073709551615, which
    // would pass the limit of u64.
    if (negative || value.get<std::uint64_t>() > max)
        return fail(fmt::format("invalid value: {}, expected {}", describe_json_found(value), type_name));
    return value.get<std::uint64_t>();
}

}  // namespace

Result<std::uint32_t> value_u32(const nlohmann::json& value) {
    return static_cast<std::uint32_t>(TRY(value_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

Result<std::uint64_t> value_u64(const nlohmann::json& value) {
    return value_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Same range as value_u64; only the type named in errors differs.
Result<std::uint64_t> value_usize(const nlohmann::json& value) {
    return value_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Result<double> value_f64(const nlohmann::json& value) {
    if (!value.is_number()) return value_type_error(value, "f64");
    return value.get<double>();
}

Result<std::vector<std::string>> value_text_list(const nlohmann::json& value) {
    if (!value.is_array()) return value_type_error(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    // The first element that is not a string ends the conversion, and the partial list is dropped.
    for (const auto& element : value) out.push_back(TRY(value_text(element)));
    return out;
}

Result<std::map<std::string, std::string>> value_text_map(const nlohmann::json& value) {
    if (!value.is_object()) return value_type_error(value, "a map");
    std::map<std::string, std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), TRY(value_text(it.value())));
    return out;
}

// Accepts the same two forms as read_variant and likewise returns the index in names.
Result<std::size_t> value_variant(const nlohmann::json& value, std::span<const std::string_view> names) {
    const auto match = [&](const std::string& text) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == text) return i;
        return fail(fmt::format("unknown variant `{}`, expected {}", text, expected_names_text(names)));
    };
    if (value.is_string()) return match(value.get<std::string>());
    if (value.is_object()) {
        // Checked before begin() is used: an empty object has no first member to look at.
        if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
        const std::size_t index = TRY(match(value.begin().key()));
        if (!value.begin().value().is_null()) return value_type_error(value.begin().value(), "unit");
        return index;
    }
    return value_type_error(value, "string or map");
}

}  // namespace orvel
