/*
 * Decides whether a text seems to carry a credential, in two passes. The first looks for fixed
 * markers in a lower-cased copy. The second cuts the original text at white space, quotes,
 * brackets, commas and semicolons, and judges each piece by its length and mix of characters. The
 * first hit in either pass ends the search.
 */
#include "core/secret_like_text.h"

#include <string>

#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

namespace secret_like_text {

// Matched anywhere in the lower-cased text, inside words too.
constexpr std::string_view kMarkers[] = {
    "authorization:", "bearer ",       "api key",  "api_key",     "apikey",    "access_token", "refresh_token",
    "client_secret",  "password",      "private key", "begin rsa", "begin openssh", "xi-api-key", "sk-",
};

bool is_token_separator(char32_t scalar) {
    switch (scalar) {
        case U'"': case U'\'': case U'(': case U')': case U',': case U';':
        case U'<': case U'>': case U'[': case U']': case U'{': case U'}': return true;
        default: return is_unicode_white_space(scalar);
    }
}

bool is_edge_character(char c) {
    return c == '!' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?' || c == '\\';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Three dot-separated parts of at least 8 base64url characters each, as a signed token has.
bool is_dotted_token(std::string_view token) {
    std::size_t dots = 0;
    for (char c : token) dots += c == '.';
    if (dots != 2) return false;
    std::size_t start = 0;
    for (int part = 0; part < 3; ++part) {
        // The last part has no dot after it, so it ends with the token.
        const auto end = part < 2 ? token.find('.', start) : token.size();
        const auto piece = token.substr(start, end - start);
        if (piece.size() < 8) return false;
        for (char c : piece)
            if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_' && c != '=') return false;
        start = end + 1;
    }
    return true;
}

bool is_secret_like_token(std::string_view token) {
    while (!token.empty() && is_edge_character(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_edge_character(token.back())) token.remove_suffix(1);
    // Measured after trimming, so edge punctuation such as trailing "=" padding does not count.
    if (token.size() < 24 || token.size() > 512) return false;
    for (char c : token)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (is_dotted_token(token)) return true;

    std::string kept;
    kept.reserve(token.size());
    for (char c : token)
        if (c != '-' && c != '.' && c != '_') kept.push_back(c);
    // Separators inside do not count towards the length: 36 characters with four hyphens keep 32.
    if (kept.size() < 24) return false;
    bool lower = false, upper = false, digit = false, all_hex = true;
    for (char c : kept) {
        // One other character, such as ":" or "%", clears the whole token.
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '/' && c != '=') return false;
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= is_ascii_digit(c);
        all_hex &= is_hex_digit(c);
    }
    // Twenty-four letters of one case with a digit pass, while a long lower-case word without
    // digits passes only if all hex and at least 32 long. Digits alone also need 32.
    return (lower && upper) || ((lower || upper) && digit) || (all_hex && kept.size() >= 32);
}

}  // namespace secret_like_text

bool contains_secret_like_text(std::string_view text) {
    const auto lowered = lower_ascii(text);
    for (auto marker : secret_like_text::kMarkers)
        if (lowered.find(marker) != std::string::npos) return true;

    std::size_t token_start = 0;
    for (std::size_t at = 0; at <= text.size();) {
        // The text's end counts as a separator, so a token running up to it is judged too.
        bool ends_token = at == text.size();
        std::size_t length = 1;
        if (!ends_token) {
            const auto decoded = utf8::decode_at(text, at);
            length = decoded.length;
            // Bytes that do not decode never separate; they stay in the token.
            ends_token = decoded.valid && secret_like_text::is_token_separator(decoded.scalar);
        }
        if (ends_token) {
            // Taken from the original text, since the mixed-case test would fail on the lowered
            // copy.
            if (at > token_start && secret_like_text::is_secret_like_token(text.substr(token_start, at - token_start)))
                return true;
            token_start = at + length;
        }
        at += length;
    }
    return false;
}

}  // namespace orvel
