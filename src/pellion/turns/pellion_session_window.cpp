/*
 * Derives a session window's label and page from the session id and its title from the session
 * title, without reading or changing any state, so equal input gives equal text.
 */
#include "pellion/turns/pellion_session_window.h"

#include <cstdio>

#include "core/sha256.h"
#include "core/text.h"

namespace orvel {

std::string pellion_session_window_label(std::string_view session_id) {
    return "pellion-session-" + sha256_hex("pellion-session:" + std::string(session_id)).substr(0, 12);
}

std::string pellion_session_window_title(std::string_view title) {
    auto trimmed = trim_unicode_whitespace(title);
    if (trimmed.empty()) return "P.E.L.L.I.O.N. Thread";
    return std::string(utf8_prefix_scalars(trimmed, 96)) + " — P.E.L.L.I.O.N.";
}

std::string pellion_session_window_page(std::string_view session_id) {
    std::string page = "index.html?orvel-window=coding&session=";
    for (unsigned char c : session_id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            page += static_cast<char>(c);
        } else if (c == ' ') {
            page += '+';
        } else {
            // Three characters and the closing zero fill the four bytes: ':' becomes %3A and é
            // becomes %C3%A9. Because c is unsigned, bytes above 7F still print as two digits.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            page += escaped;
        }
    }
    return page;
}

}  // namespace orvel
