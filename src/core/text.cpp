/*
 * Decodes and encodes UTF-8 one scalar value at a time and builds trimming, slugs, lower-casing,
 * validation and prefix cuts on top of that. The scanning loops step forward by the length the
 * decoder reports, which is 1 even for a malformed byte, so they always reach the end. Functions
 * that return string_view hand back parts of the caller's buffer, which must outlive the result;
 * those that return std::string own their text. The only shared state is a locale handle loaded on
 * first use.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "core/utf8.h"

namespace orvel {

namespace utf8 {

// Needs at < text.size(), since the lead byte is read unchecked. Failure yields U+FFFD with length
// 1 and valid false, so a caller can tell it from a U+FFFD really present in the text, which has
// length 3 and valid true.
Decoded decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const Decoded invalid{U'\uFFFD', 1, false};
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t scalar;
    // Only the second byte has a range that depends on the lead; narrowing it is enough to shut
    // out overlong forms, surrogates and values above U+10FFFF without checking the finished
    // scalar.
    unsigned char min_second = 0x80, max_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) min_second = 0xA0;  // overlong
        if (lead == 0xED) max_second = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) min_second = 0x90;  // overlong
        if (lead == 0xF4) max_second = 0x8F;  // above U+10FFFF
    } else {
        // Reached by stray continuation bytes 80 to BF, by C0 and C1, which could only begin
        // overlong forms, and by F5 to FF.
        return invalid;
    }
    // Must precede the loop, which reads length - 1 further bytes. A sequence cut off by the end
    // of the text is therefore invalid.
    if (text.size() - at < length) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char low = i == 1 ? min_second : 0x80;
        const unsigned char high = i == 1 ? max_second : 0xBF;
        if (next < low || next > high) return invalid;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return {scalar, length, true};
}

// Picks the shortest form by magnitude and does not check the value, so the caller must pass a
// real scalar value: no surrogate, nothing above U+10FFFF.
void append(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Walks back over continuation bytes to the nearest possible lead and decodes forward from there.
// With end 0 the loop does not run and the result is invalid.
Decoded decode_before(std::string_view text, std::size_t end) {
    // A scalar value is at most 4 bytes; try the longest well-formed one ending here.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const std::size_t start = end - length;
        const unsigned char lead = static_cast<unsigned char>(text[start]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte cannot start a sequence
        const Decoded decoded = decode_at(text, start);
        // The sequence must finish exactly at end. In C3 A9 80 the lead C3 is found three bytes
        // back but decodes to length 2, so the trailing 80 is reported as invalid.
        if (decoded.valid && decoded.length == length) return decoded;
        break;
    }
    return {U'\uFFFD', 1, false};
}

}  // namespace utf8

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // An ASCII byte that is not white space ends the trim without decoding.
    auto is_plain_ascii = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x80;
    };
    std::size_t begin = 0;
    while (begin < text.size() && !is_plain_ascii(text[begin])) {
        const auto decoded = utf8::decode_at(text, begin);
        if (!decoded.valid || !is_unicode_white_space(decoded.scalar)) break;
        begin += decoded.length;
    }
    std::size_t end = text.size();
    // Bounded by begin, not 0: for text that is all white space the first loop has already moved
    // begin to the end, so this one is skipped and the result is empty.
    while (end > begin && !is_plain_ascii(text[end - 1])) {
        const auto decoded = utf8::decode_before(text, end);
        if (!decoded.valid || !is_unicode_white_space(decoded.scalar)) break;
        end -= decoded.length;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> normalize_optional_text(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    // The view points into the by-value parameter, which lives until the return; the callee gives
    // back its own copy.
    return non_empty_trimmed(std::string_view(*text));
}

std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_alnum_lowercase(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

// Works by scalar value, so a two-byte letter such as U+00E9 gives one "-" rather than two. A
// malformed byte decodes to U+FFFD and also gives one "-".
std::string slugify_credential_segment(std::string_view text) {
    std::string slug;
    slug.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode_at(text, at);
        at += decoded.length;
        const char32_t c = decoded.scalar;
        if (c >= U'A' && c <= U'Z')
            slug.push_back(static_cast<char>(c - U'A' + 'a'));
        else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
            slug.push_back(static_cast<char>(c));
        else
            slug.push_back('-');
    }
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

std::string slugify_text(std::string_view text) {
    const auto segment = slugify_credential_segment(text);
    std::string slug;
    for (std::size_t at = 0; at < segment.size();) {
        // The last piece has no "-" after it, so npos is clamped to the size; otherwise end + 1
        // would wrap to 0 and restart the scan. For "a--b" the pieces are "a", an empty one that
        // is skipped, and "b", giving "a-b".
        const auto end = std::min(segment.find('-', at), segment.size());
        if (end > at) {
            if (!slug.empty()) slug.push_back('-');
            slug.append(segment, at, end - at);
        }
        at = end + 1;
    }
    return slug;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // Runs of ASCII are passed eight bytes at a time: most text checked here is ASCII.
        std::uint64_t word;
        while (text.size() - at >= sizeof word) {
            // memcpy reads the word at any alignment. The mask tests the top bit of all eight
            // bytes, so byte order does not matter, and only pure ASCII words are skipped, which
            // keeps at on a sequence boundary.
            std::memcpy(&word, text.data() + at, sizeof word);
            if (word & 0x8080808080808080ull) break;
            at += sizeof word;
        }
        // The word loop may have used up the text exactly, and decode_at needs at least one byte.
        if (at >= text.size()) break;
        const auto decoded = utf8::decode_at(text, at);
        if (!decoded.valid) return false;
        at += decoded.length;
    }
    return true;
}

std::string_view utf8_prefix_within_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto decoded = utf8::decode_at(text, end);
        // Stops before a sequence that would cross the limit: "a" followed by a three-byte scalar
        // with max_bytes 3 gives just "a", as 1 + 3 exceeds 3.
        if (end + decoded.length > max_bytes) break;
        end += decoded.length;
    }
    return text.substr(0, end);
}

std::string_view utf8_prefix_scalars(std::string_view text, std::size_t max_scalars) {
    std::size_t end = 0;
    for (std::size_t count = 0; count < max_scalars && end < text.size(); ++count)
        end += utf8::decode_at(text, end).length;
    return text.substr(0, end);
}

namespace {

// The C library's Unicode case tables, independent of the process locale.
locale_t unicode_ctype_locale() {
    // Loaded once and kept for later calls, so callers must not free it. If "C.UTF-8" cannot be
    // loaded, the plain "C" locale is tried instead.
    static const locale_t locale = [] {
        locale_t loaded = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return loaded ? loaded : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

// Above ASCII this asks only whether the scalar is alphabetic, so letters of scripts without case
// count as well.
bool is_cased_letter(char32_t scalar, locale_t locale) {
    return scalar >= 0x80 ? iswalpha_l(static_cast<wint_t>(scalar), locale) != 0
                          : ((scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z'));
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = unicode_ctype_locale();
    // Tells whether the scalar just before was a letter; only the sigma rule reads it.
    bool after_letter = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode_at(text, at);
        if (!decoded.valid) {
            // Copies the raw byte instead of the decoder's U+FFFD, so malformed input survives
            // unchanged. It also counts as a break between words.
            out.push_back(text[at]);
            ++at;
            after_letter = false;
            continue;
        }
        const char32_t scalar = decoded.scalar;
        at += decoded.length;
        if (scalar < 0x80) {
            out.push_back(static_cast<char>(scalar >= 'A' && scalar <= 'Z' ? scalar + 32 : scalar));
        } else if (scalar == 0x0130) {
            // Capital I with dot above lower-cases to "i" and a combining dot.
            out += "i\xCC\x87";
        } else if (scalar == 0x03A3 && after_letter &&
                   (at >= text.size() || !utf8::decode_at(text, at).valid ||
                    !is_cased_letter(utf8::decode_at(text, at).scalar, locale))) {
            // Chosen when a letter comes directly before and none directly after: the last sigma
            // of a word changes to U+03C2, while one at the start or middle takes the ordinary
            // mapping below.
            utf8::append(out, 0x03C2);  // final sigma
        } else {
            utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(scalar), locale)));
        }
        // Looks at the input scalar, not at the lowered output.
        after_letter = is_cased_letter(scalar, locale);
    }
    return out;
}

// N separators give N + 1 pieces, so the result is never empty. After a trailing separator start
// equals the size, which substr accepts, yielding a final empty piece.
std::vector<std::string_view> split_on_char(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace orvel
