/*
 * Turns a Markdown-like reply into plain text for speech, or refuses it. The raw text is first
 * tested for secrets and size, then split into lines that lose their markup and end in a full
 * stop, and finally white space is collapsed and the result measured again. Blanks left behind by
 * the line pass are harmless because the last pass removes them.
 */
#include "voice/read_aloud_text.h"

#include <vector>

#include "core/secret_like_text.h"
#include "core/text.h"

namespace orvel {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes long,
// counts once.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
    return count;
}

// One scalar at `at` (valid UTF-8), and its length in bytes.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    // The shift keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask
    // 0x0f, which leaves 2; adding six bits from each following byte gives 0x82, then 0x20AC.
    char32_t value = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    return {value, length};
}

// Needs a non-empty `from`, or the search would never advance. Inserted text is not searched
// again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
        const auto found = text.find(from, at);
        out.append(text, at, found == std::string::npos ? std::string::npos : found - at);
        if (found == std::string::npos) break;
        out.append(to);
        at = found + from.size();
    }
    text = std::move(out);
}

bool is_separator_line(std::string_view line) {
    return line.find_first_not_of(" -:|") == std::string_view::npos;
}

}  // namespace

Result<std::string> prepare_read_aloud_text(std::string_view raw) {
    if (contains_secret_like_text(raw))
        return fail("Read-aloud was blocked because the reply may contain sensitive content.");
    if (scalar_count(raw) > kMaxReadAloudRawScalars) return fail("The reply is too large for read-aloud.");

    std::vector<std::string_view> lines;
    // The lines are views into raw. "a\n" gives one line, not a second empty one.
    for (std::string_view rest = raw; !rest.empty();) {
        const auto feed = rest.find('\n');
        auto line = rest.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
    }

    std::string buffer;
    for (const auto raw_line : lines) {
        const auto line = trim_unicode_whitespace(raw_line);
        if (line.empty()) {
            if (!buffer.ends_with(". ")) buffer += ". ";
            continue;
        }
        // Must precede the stripping below, which does not remove ':': the table rule "|:--|"
        // would otherwise be spoken as leftovers.
        if (is_separator_line(line)) continue;
        // A line made only of markers finds no other character; the minimum turns that npos into
        // an empty text.
        std::string text(line.substr(std::min(line.find_first_not_of(" #*+->|"), line.size())));
        replace_all(text, "```", "");
        replace_all(text, "`", "");
        replace_all(text, "**", "");
        replace_all(text, "__", "");
        replace_all(text, "~~", "");
        // Table cells become short sentences: "a | b" ends up as "a . b." in the result.
        replace_all(text, "|", ". ");
        const auto kept = trim_unicode_whitespace(text);
        if (kept.empty()) continue;
        buffer.append(kept);
        buffer += ". ";
    }

    // Every run of white space becomes one blank, none at either end.
    std::string prepared;
    bool pending_blank = false;
    for (std::size_t at = 0; at < buffer.size();) {
        const auto [scalar, length] = scalar_at(buffer, at);
        if (is_unicode_white_space(scalar)) {
            // A blank is held back until more text follows, so none is written at the start or
            // end.
            pending_blank = !prepared.empty();
        } else {
            if (pending_blank) prepared.push_back(' ');
            pending_blank = false;
            prepared.append(buffer, at, length);
        }
        at += length;
    }
    if (prepared.empty()) return fail("There is no readable text to speak.");
    if (scalar_count(prepared) > kMaxReadAloudPreparedScalars)
        return fail("The spoken reply exceeded the 8,000 character limit.");
    return prepared;
}

}  // namespace orvel
