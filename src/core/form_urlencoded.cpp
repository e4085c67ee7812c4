/*
 * Reads and writes form-encoded text. Parsing cuts the query into names and values first and
 * decodes the pieces afterwards, so an escaped "&" or "=" stays data. Lookup by name runs on that
 * same parse, and encoding goes the other way for one piece at a time.
 */
#include "core/form_urlencoded.h"

#include <fmt/format.h>

#include "core/hex_digit.h"
#include "core/text.h"

namespace orvel {
namespace form_urlencoding {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }

}  // namespace form_urlencoding

using namespace form_urlencoding;

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoded output is not read again, so "%2541" becomes
        // "%41".
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string replace_ill_formed_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = 0;
        // The shortest valid prefix is one whole character. For E2 82 41 no prefix is valid, so E2
        // is replaced alone, then 82, and "A" is kept.
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (is_valid_utf8(bytes.substr(i, n))) {
                length = n;
                break;
            }
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // After a trailing "&" start equals the size, which gives one empty sequence; the next step
    // passes the size and ends the loop.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        auto sequence = query.substr(start, end - start);
        if (!sequence.empty()) {
            auto equals = sequence.find('=');
            // Without "=" the whole sequence is the name; "a=b=c" gives the value "b=c".
            std::string name(sequence.substr(0, equals));
            std::string value(equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1));
            // Done before percent decoding, or the real plus sign in "%2B" would turn into a
            // space.
            for (auto& c : name)
                if (c == '+') c = ' ';
            for (auto& c : value)
                if (c == '+') c = ' ';
            pairs.emplace_back(replace_ill_formed_utf8(percent_decode(name)),
                               replace_ill_formed_utf8(percent_decode(value)));
        }
        start = end + 1;
    }
    return pairs;
}

std::optional<std::string> last_form_value(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    for (auto& [key, value] : parse_form_urlencoded(query))
        if (key == name) found = std::move(value);
    return found;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    // Unsigned, so that a byte from 0x80 up formats as two digits.
    for (unsigned char c : text) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
            c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace orvel
