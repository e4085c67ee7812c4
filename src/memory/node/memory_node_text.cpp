/*
 * Walks UTF-8 text one decoded scalar at a time to count it or to collapse its white space, and
 * reads string members out of JSON data. The character class functions go through one shared
 * locale object, so the process's own locale setting doesn't change their answers.
 */
#include "memory/node/memory_node_text.h"

#include <cwctype>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

namespace {

// Loaded once, on first use, and kept for the life of the process. Where C.UTF-8 can't be loaded
// the plain C locale stands in, and letters beyond ASCII may then go unrecognised.
locale_t memory_node_ctype_locale() {
    static const locale_t locale = [] {
        locale_t loaded = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return loaded ? loaded : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

}  // namespace

std::size_t count_unicode_scalars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8::decode_at(text, at).length) ++count;
    return count;
}

std::string collapse_unicode_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Collapsing never lengthens the text, so the space reserved above is enough.
    append_collapsed_unicode_white_space(text, out);
    return out;
}

// A run at either end becomes one space and is not trimmed, and ill-formed bytes are copied
// unchanged. The text must not point into out, which may reallocate while it grows.
void append_collapsed_unicode_white_space(std::string_view text, std::string& out) {
    bool in_run = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode_at(text, at);
        if (decoded.valid && is_unicode_white_space(decoded.scalar)) {
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            out.append(text.substr(at, decoded.length));
            in_run = false;
        }
        at += decoded.length;
    }
}

std::string join_memory_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) out += '\n';
        out += lines[index];
    }
    return out;
}

// An empty JSON string is returned as a value, so a caller's value_or fallback doesn't apply to
// it.
std::optional<std::string> memory_data_text(const nlohmann::json& data, const char* member) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(member);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool is_unicode_alphabetic(char32_t scalar) {
    return iswalpha_l(static_cast<wint_t>(scalar), memory_node_ctype_locale()) != 0;
}

bool is_unicode_uppercase(char32_t scalar) {
    return iswupper_l(static_cast<wint_t>(scalar), memory_node_ctype_locale()) != 0;
}

char32_t unicode_simple_uppercase(char32_t scalar) {
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(scalar), memory_node_ctype_locale()));
}

}  // namespace orvel
