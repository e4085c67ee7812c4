/*
 * Writes a JSON tree as one fixed byte string and hashes it. Both nlohmann object flavours go
 * through the same recursive template, which appends to a single output string and stops at the
 * first failure. The string and float writers below it are public and cannot report an error, so
 * the recursion checks UTF-8 and finiteness before calling them. The digest ids at the end share
 * the hasher but none of the JSON rules.
 */
#include "core/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "core/utf8.h"

namespace orvel {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The canonical string, refusing text that is not well-formed UTF-8. The caller's
// prefix says whether a value or an object key could not be written.
Status append_checked_json_string(std::string& out, std::string_view text, std::string_view failure_prefix) {
    // The whole text is checked before any of it is appended, so a refused string adds nothing to
    // `out`; members written before it do stay there. ASCII bytes skip the decoder.
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto decoded = utf8::decode_at(text, i);
        if (!decoded.valid) return fail(std::string(failure_prefix) + "JSON string is not well-formed UTF-8");
        i += decoded.length;
    }
    append_json_string(out, text);
    return {};
}

constexpr std::string_view kStringFailure = "Unable to canonicalize JSON string: ";
constexpr std::string_view kKeyFailure = "Unable to canonicalize JSON object key: ";

// Declared ahead because objects and values call each other.
template <class Json>
Status append_canonical(std::string& out, const Json& value);

template <class Json>
Status append_canonical_object(std::string& out, const Json& value) {
    out.push_back('{');
    if constexpr (std::is_same_v<Json, nlohmann::json>) {
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            TRY(append_checked_json_string(out, it.key(), kKeyFailure));
            out.push_back(':');
            TRY(append_canonical(out, it.value()));
        }
    } else {
        // An ordered_json keeps insertion order, so iterators to its members are sorted, which
        // copies no subtree and leaves the value as it was. std::string compares chars as unsigned
        // bytes: the keys b, é, a come out as a, b, é, since é starts with 0xC3.
        std::vector<typename Json::const_iterator> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out.push_back(',');
            TRY(append_checked_json_string(out, members[i].key(), kKeyFailure));
            out.push_back(':');
            TRY(append_canonical(out, members[i].value()));
        }
    }
    out.push_back('}');
    return {};
}

template <class Json>
Status append_canonical(std::string& out, const Json& value) {
    // Both flavours share one value_t enum, so these labels serve an ordered_json too.
    switch (value.type()) {
        case nlohmann::json::value_t::null: out += "null"; return {};
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return {};
        case nlohmann::json::value_t::number_integer: {
            // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run
            // out of room.
            char buffer[24];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::int64_t>()).ptr;
            out.append(buffer, end);
            return {};
        }
        // Kept apart from the signed case because a value above the int64 maximum, such as
        // 18446744073709551615, would come out negative if read as int64.
        case nlohmann::json::value_t::number_unsigned: {
            char buffer[24];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::uint64_t>()).ptr;
            out.append(buffer, end);
            return {};
        }
        case nlohmann::json::value_t::number_float: {
            const double number = value.template get<double>();
            // Refused here because append_json_float would write null, and the value would then
            // hash like a real null.
            if (!std::isfinite(number)) return fail("JSON number is not finite");
            append_json_float(out, number);
            return {};
        }
        case nlohmann::json::value_t::string: {
            return append_checked_json_string(out, value.template get_ref<const std::string&>(), kStringFailure);
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                TRY(append_canonical(out, element));
            }
            out.push_back(']');
            return {};
        }
        case nlohmann::json::value_t::object: return append_canonical_object(out, value);
        case nlohmann::json::value_t::binary: return fail("binary values have no JSON text");
        case nlohmann::json::value_t::discarded: break;
    }
    return fail("discarded JSON value has no text");
}

// The text grows in a local string, so a failure halfway drops the partial text and the caller
// gets only the error.
template <class Json>
Result<std::string> canonical_text_of(const Json& value) {
    std::string out;
    out.reserve(256);
    TRY(append_canonical(out, value));
    return out;
}

}  // namespace

nlohmann::json canonicalize_json_value(nlohmann::json value) {
    // std::map<std::string> already orders keys by unsigned bytes.
    return value;
}

// Each object is rebuilt in a std::map, which does the sorting. The number kinds stay distinct,
// since 1 and 1.0 have different canonical texts.
nlohmann::json canonicalize_json_value(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = canonicalize_json_value(it.value());
            return out;
        }
        case nlohmann::json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& element : value) out.push_back(canonicalize_json_value(element));
            return out;
        }
        case nlohmann::json::value_t::null: return nullptr;
        case nlohmann::json::value_t::boolean: return value.get<bool>();
        case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return value.get<double>();
        case nlohmann::json::value_t::string: return value.get<std::string>();
        // Binary and discarded values turn into null here, while canonical_json_text fails on
        // them.
        default: return nullptr;
    }
}

Result<std::string> canonical_json_text(const nlohmann::json& value) { return canonical_text_of(value); }
Result<std::string> canonical_json_text(const nlohmann::ordered_json& value) { return canonical_text_of(value); }

Result<std::string> canonical_json_sha256_hex(const nlohmann::json& value) {
    return sha256_hex(TRY(canonical_json_text(value)));
}
Result<std::string> canonical_json_sha256_hex(const nlohmann::ordered_json& value) {
    return sha256_hex(TRY(canonical_json_text(value)));
}

namespace {

// Whether any of the eight bytes is below U+0020, '"' or '\\' (the bytes that
// take an escape); a byte of 0x80 or above is never one of them.
bool word_needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // A zero byte minus one borrows and sets its high bit; `~v` drops bytes whose high bit was set
    // already. A borrow can spill into the next byte only from a byte that really is zero, so the
    // yes or no answer is exact even if the marked positions are not.
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // The same trick with 0x20: 0x1F - 0x20 gives 0xFF and is marked, 0x20 gives 0 and is not, and
    // 0xC3 gives 0xA3 but is masked out by `~word`.
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // Start of the bytes not copied yet. Plain stretches are copied whole when an escape or the
    // end is reached: for a"b the quote at 1 copies a, sets `run` to 2, and the last append adds
    // b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight bytes at a time while none needs an escape: most text has none.
        std::uint64_t word;
        while (text.size() - i >= sizeof word) {
            // memcpy because the text may start at any alignment.
            std::memcpy(&word, text.data() + i, sizeof word);
            if (word_needs_escape(word)) break;
            i += sizeof word;
        }
        // The word loop can end exactly at the end of the text, as with 16 plain bytes, and
        // text[i] would then be out of range.
        if (i >= text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex_digits[c >> 4]);
                out.push_back(hex_digits[c & 0x0F]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_json_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0.0) {
        // -0.0 == 0.0 is true, so the sign has to come from signbit.
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, in the form "-D.DDDDe±XX".
    char buffer[40];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // The digits are gathered without the point, and the exponent says where it belongs: 1234.5
    // arrives as 1.2345e+03 and gives digits 12345 and exponent 3. A double needs at most 17
    // digits, which fit the buffer.
    const auto e_at = sci.find('e');
    char digit_buffer[24];
    std::size_t digit_count = 0;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digit_buffer[digit_count++] = c;
    const std::string_view digits(digit_buffer, digit_count);
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so a plus is stepped over and a minus is left in.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            // 0.00123 has digits 123 and exponent -3, so two zeros go between the point and the
            // digits.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // Digits before the point. For 1200 the digits 12 are padded to four places and get
            // .0; for 1234.5 the digits 12345 are split after the fourth.
            const auto integral = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= integral) {
                out += digits;
                out.append(integral - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, integral);
                out.push_back('.');
                out += digits.substr(integral);
            }
        }
        return;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char exp_buffer[8];
    // Written again from the number because to_chars pads the exponent to two digits: 1e-06 has to
    // become 1e-6.
    auto exp_end = std::to_chars(exp_buffer, exp_buffer + sizeof exp_buffer, exponent < 0 ? -exponent : exponent).ptr;
    out.append(exp_buffer, exp_end);
}

std::string format_json_float(double value) {
    std::string out;
    append_json_float(out, value);
    return out;
}

std::string derive_digest_id(std::string_view prefix, std::span<const std::string> parts) {
    Sha256Hasher hasher;
    hasher.update(prefix);
    static constexpr char zero = '\0';
    for (const auto& part : parts) {
        // The zero byte before each part keeps the boundaries in the hash: ab, c and a, bc give
        // different ids, as long as no part holds a zero byte itself. The explicit length 1 is
        // needed, since a view made from the pointer alone would be empty.
        hasher.update(std::string_view(&zero, 1));
        hasher.update(part);
    }
    return fmt::format("{}.{}", prefix, hasher.finish_hex().substr(0, 24));
}

std::string derive_digest_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    // The span overload needs std::string elements side by side; `owned` outlives the call, and
    // the id does not refer to it.
    std::vector<std::string> owned(parts.begin(), parts.end());
    return derive_digest_id(prefix, std::span<const std::string>(owned));
}

}  // namespace orvel
