/*
 * Trims, bounds and rewrites text that becomes a field value, an id segment or a tool name, and
 * turns JSON into text without letting broken UTF-8 through. The validators trim first and measure
 * afterwards, so surrounding whitespace counts toward no limit. Both name builders share one
 * replacement pass whose output is pure ASCII, which lets the tool-safe name be cut by bytes
 * without splitting a character. The functions keep no state between calls.
 */
#include "quarn/store/quarn_text_rules.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"

namespace orvel {

namespace {

bool is_quarn_ascii_alphanumeric(char32_t scalar) {
    return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z') || (scalar >= '0' && scalar <= '9');
}

std::string replace_outside_quarn_id_characters(std::string_view text, bool keep_hyphen) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = utf8::decode_at(text, at);
        // A decoded length of zero still moves on by one byte, or the loop would never end.
        const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
        if (decoded.valid && (is_quarn_ascii_alphanumeric(decoded.scalar) || (keep_hyphen && decoded.scalar == '-')))
            out.push_back(static_cast<char>(decoded.scalar));
        else
            out.push_back('_');
        at += length;
    }
    return out;
}

}  // namespace

std::string quarn_timestamp_now() { return now_rfc3339_utc_millis(); }

Result<std::string> write_quarn_json_text(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& error) {
        // The strict handler throws on invalid UTF-8; catching it here gives callers a failed
        // Result instead of an exception.
        return fail(std::string(error.what()));
    }
}

Result<std::string> validate_quarn_required_text(std::string_view label, std::string_view text, std::size_t maximum,
                                                 QuarnTextMeasure measure) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return fail(std::string(label) + " is required");
    // In scalars, the text is too long when its prefix of maximum scalars leaves something over.
    // With a maximum of 3, "añb" passes as three scalars but fails as four bytes.
    const bool too_long = measure == QuarnTextMeasure::utf8_bytes
                              ? trimmed.size() > maximum
                              : utf8_prefix_scalars(trimmed, maximum).size() < trimmed.size();
    if (too_long)
        return fail(std::string(label) + " exceeds " + std::to_string(maximum) + " characters");
    return std::string(trimmed);
}

Result<std::optional<std::string>> validate_quarn_optional_text(const std::optional<std::string>& text,
                                                                std::size_t maximum) {
    if (!text) return std::optional<std::string>();
    const std::string_view trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::optional<std::string>();
    if (trimmed.size() > maximum) return fail("Value exceeds " + std::to_string(maximum) + " characters");
    return std::optional<std::string>(std::string(trimmed));
}

std::string truncate_quarn_scalars(std::string_view text, std::size_t max_scalars) {
    return std::string(utf8_prefix_scalars(text, max_scalars));
}

std::string sanitize_quarn_id_segment(std::string_view text) { return replace_outside_quarn_id_characters(text, true); }

std::string quarn_tool_safe_name(std::string_view text, std::size_t max_length, bool keep_hyphen) {
    std::string name = replace_outside_quarn_id_characters(lower_ascii(trim_unicode_whitespace(text)), keep_hyphen);
    // Drops one underscore of a pair and searches again, so "a___b" becomes "a__b" and then "a_b".
    for (std::size_t at; (at = name.find("__")) != std::string::npos;) name.erase(at, 1);
    const std::size_t first = name.find_first_not_of('_');
    // Blank text, or text with no usable character, gives an empty name; a fallback is left to the
    // caller.
    if (first == std::string::npos) return {};
    name = name.substr(first, name.find_last_not_of('_') - first + 1);
    if (name.size() > max_length) name.resize(max_length);
    return name;
}

}  // namespace orvel
