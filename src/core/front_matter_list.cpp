/*
 * Writes one front matter key with its list. Each item passes a UTF-8 check, is escaped as JSON
 * into a scratch string and is then copied character by character, so that the remaining control
 * characters can be escaped as well.
 */
#include "core/front_matter_list.h"

#include "core/canonical_json.h"
#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

namespace front_matter_list {

void append_item(std::string& out, std::string_view item) {
    constexpr std::string_view hex = "0123456789abcdef";
    std::string escaped;
    append_json_string(escaped, item);
    // The JSON escapes cover U+0000 to U+001F; the C1 range and DEL are added here.
    for (std::size_t at = 0; at < escaped.size();) {
        const auto decoded = utf8::decode_at(escaped, at);
        if (decoded.scalar >= 0x7f && decoded.scalar <= 0x9f) {
            out += "\\u00";
            out.push_back(hex[decoded.scalar >> 4]);
            out.push_back(hex[decoded.scalar & 0x0f]);
        } else {
            out.append(escaped, at, decoded.length);
        }
        at += decoded.length;
    }
}

}  // namespace front_matter_list

Status write_front_matter_list(std::string& out, std::string_view key, std::span<const std::string> items) {
    out.append(key);
    if (items.empty()) {
        out += ": []\n";
        return {};
    }
    out += ":\n";
    for (const auto& item : items) {
        // Checked before the dash is written, so a refused item leaves no partial line.
        if (!is_valid_utf8(item)) return fail("front matter item is not UTF-8");
        out += "  - ";
        front_matter_list::append_item(out, item);
        out.push_back('\n');
    }
    return {};
}

}  // namespace orvel
