/*
 * Turns free text into lowercase search terms and tests receipts against them. Terms are cut at
 * ASCII level only, while a receipt's text is decoded from UTF-8, lowercased scalar by scalar and
 * encoded again before the terms are looked up in it as substrings. Both sides have to be
 * lowercase for a match, because the lookup itself is case-sensitive.
 */
#include "app/receipt_matching.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace orvel {

namespace {

bool is_term_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Decodes one scalar value; returns its length, or 0 for an ill-formed sequence.
std::size_t decode_utf8(std::string_view text, char32_t& scalar) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
        scalar = (scalar << 6) | (byte(i) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and values
    // past 0x10FFFF are refused too.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
    return length;
}

void encode_utf8(char32_t scalar, std::string& out) {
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

// The C library's Unicode case tables, independent of the process locale.
locale_t unicode_ctype_locale() {
    // Loaded once, on first use, and kept for the rest of the process.
    static const locale_t locale = [] {
        locale_t loaded = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return loaded ? loaded : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = unicode_ctype_locale();
    while (!text.empty()) {
        char32_t scalar = 0;
        const std::size_t length = decode_utf8(text, scalar);
        if (length == 0) {
            // An ill-formed byte is copied unchanged and skipped alone, so the loop moves on and
            // decoding resumes at the next byte.
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(length);
        if (scalar < 0x80) {
            out.push_back(static_cast<char>(scalar >= 'A' && scalar <= 'Z' ? scalar + 32 : scalar));
        } else if (scalar == 0x0130) {
            // Capital I with dot above lower-cases to "i" and a combining dot.
            out += "i\xCC\x87";
        } else {
            encode_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(scalar), locale)), out);
        }
    }
    return out;
}

// Appends to the terms passed in, which keep their order and are not lowercased here. "Pay #7
// to-do" adds "pay" and "to-do"; "7" is too short.
std::vector<std::string> receipt_search_terms(std::string_view text, std::vector<std::string> terms) {
    std::size_t start = 0;
    // The extra pass at i == text.size() acts as a separator, closing a term that runs to the end.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && is_term_character(text[i])) continue;
        if (i - start >= 2) {
            std::string term(text.substr(start, i - start));
            std::transform(term.begin(), term.end(), term.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
            if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
        }
        start = i + 1;
    }
    return terms;
}

// One matching term is enough, and an empty list matches every receipt.
bool receipt_matches_search_terms(const std::vector<std::string>& terms, const Receipt& receipt) {
    if (terms.empty()) return true;
    // The spaces keep a term cut by receipt_search_terms from matching across two fields, as such
    // a term holds no space.
    const std::string text =
        unicode_lowercase(receipt.action + " " + receipt.target + " " + receipt.result + " " + receipt.proof);
    return std::any_of(terms.begin(), terms.end(),
                       [&](const std::string& term) { return text.find(term) != std::string::npos; });
}

}  // namespace orvel
