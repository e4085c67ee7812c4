/*
 * Turns the raw text of a Markdown note into a MemoryNote and works out which notes of a set point
 * at each other. parse_memory_note runs the extractors over the same content one after another,
 * independently, so one piece of text can land in several lists: an embed shows up among both
 * links and attachments. Backlinks need the whole set, so compute_note_backlinks takes the
 * finished records and compares their links with titles and paths through normalize_link_key. The
 * path helpers at the end work on text alone and do not consult the disk.
 */
#include "memory_vault/memory_note_parsing.h"

#include <algorithm>
#include <filesystem>

#include "core/sha256.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"

namespace orvel {

namespace {

bool note_is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Keeps first-seen order. The comparison is exact, so "Plan" and "plan" both stay in the list.
void note_add_once(std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Pieces of the text between runs of Unicode white space.
std::vector<std::string_view> note_words(std::string_view text) {
    // The pieces are views into text, so text must outlive the returned list.
    std::vector<std::string_view> words;
    // npos means that no word is open at the moment; otherwise start is the offset of the word's
    // first byte.
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = utf8::decode_at(text, at);
        // An invalid byte is treated as part of a word, so damaged text does not split it.
        const bool space = decoded.valid && is_unicode_white_space(decoded.scalar);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        at += decoded.length;
    }
    // A word that runs up to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// The word without the scalar values at either end for which strip holds.
template <class Strip>
std::string_view note_trim_scalars(std::string_view word, Strip strip) {
    std::size_t begin = 0;
    std::size_t end = word.size();
    while (begin < end) {
        const auto decoded = utf8::decode_at(word, begin);
        if (!strip(decoded.scalar)) break;
        begin += decoded.length;
    }
    // The bound is begin, not zero, so a word made up wholly of stripped characters ends as an
    // empty view.
    while (end > begin) {
        const auto decoded = utf8::decode_before(word, end);
        if (!strip(decoded.scalar)) break;
        end -= decoded.length;
    }
    return word.substr(begin, end - begin);
}

// The result has at least one element: empty content gives one empty line, and "a\n" gives "a" and
// "". A carriage return stays at the end of its line, so callers trim or remove it.
std::vector<std::string_view> note_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto feed = content.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back(content.substr(start));
            return lines;
        }
        lines.push_back(content.substr(start, feed - start));
        start = feed + 1;
    }
}

// Drops the folders and the last extension: "work/plan.v2.md" gives "plan.v2".
std::string note_file_stem(std::string_view path) { return std::filesystem::path(std::string(path)).stem().string(); }

// Brings both slash styles to one form so that paths can be compared as plain text. "C:\notes\"
// becomes "C:/notes", and "/" becomes the empty string.
std::string normalize_vault_path_text(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
    std::string out(trimmed);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace

std::string memory_note_title(std::string_view content, std::string_view relative_path) {
    for (const auto line : note_lines(content)) {
        const auto trimmed = trim_unicode_whitespace(line);
        // The line is already trimmed, so indented headings count and a lone "# " has shrunk to
        // "#". "## Plan" fails because its second character is not a blank, which leaves deeper
        // headings out.
        if (trimmed.size() < 2 || !trimmed.starts_with("# ")) continue;
        const auto rest = trim_unicode_whitespace(trimmed.substr(2));
        if (!rest.empty()) return std::string(rest);
    }
    return note_file_stem(relative_path);
}

std::vector<std::string> extract_note_tags(std::string_view content) {
    std::vector<std::string> tags;
    const auto tag_char = [](char32_t c) { return note_is_ascii_alnum(c) || c == '-' || c == '_'; };
    for (const auto word : note_words(content)) {
        const auto trimmed = note_trim_scalars(word, [&](char32_t c) { return !tag_char(c) && c != '#'; });
        if (trimmed.size() < 2 || trimmed.front() != '#') continue;
        const auto body = trimmed.substr(1);
        // One character outside the tag set rejects the whole word instead of cutting it short:
        // "#to/do" gives no tag. Checking bytes is enough, since the bytes of a non-ASCII
        // character all lie above the ASCII range.
        if (std::all_of(body.begin(), body.end(), [&](char c) { return tag_char(static_cast<unsigned char>(c)); }))
            note_add_once(tags, std::string(body));
    }
    return tags;
}

std::vector<std::string> extract_wiki_links(std::string_view content) {
    std::vector<std::string> links;
    std::size_t at = 0;
    while (true) {
        const auto open = content.find("[[", at);
        if (open == std::string_view::npos) break;
        const auto close = content.find("]]", open + 2);
        // An opener with no closing brackets after it ends the scan, and the links found so far
        // are kept.
        if (close == std::string_view::npos) break;
        auto inner = content.substr(open + 2, close - open - 2);
        // Cuts the label off before trimming, so "[[Plan |the plan]]" gives "Plan".
        if (const auto bar = inner.find('|'); bar != std::string_view::npos) inner = inner.substr(0, bar);
        const auto target = trim_unicode_whitespace(inner);
        if (!target.empty()) note_add_once(links, std::string(target));
        at = close + 2;
    }
    return links;
}

std::vector<std::string> extract_frontmatter_lines(std::string_view content) {
    std::vector<std::string> lines;
    auto all = note_lines(content);
    // A carriage return before a line feed is part of the line break.
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
        if (all[i].ends_with('\r')) all[i].remove_suffix(1);
    // The block counts only when it starts on the very first line; a "---" further down is
    // ordinary text.
    if (all.empty() || trim_unicode_whitespace(all[0]) != "---") return lines;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto trimmed = trim_unicode_whitespace(all[i]);
        // If the closing "---" is missing, the non-empty lines up to the end of the note are
        // returned.
        if (trimmed == "---") break;
        if (!trimmed.empty()) lines.emplace_back(trimmed);
    }
    return lines;
}

// Makes two passes over the content, embeds first and image links second, so the list follows the
// text's order within each kind but not across the two.
std::vector<std::string> extract_note_attachments(std::string_view content) {
    std::vector<std::string> attachments;
    std::size_t at = 0;
    while (true) {
        const auto open = content.find("![[", at);
        if (open == std::string_view::npos) break;
        const auto close = content.find("]]", open + 3);
        if (close == std::string_view::npos) break;
        const auto target = trim_unicode_whitespace(content.substr(open + 3, close - open - 3));
        if (!target.empty()) note_add_once(attachments, std::string(target));
        at = close + 2;
    }
    std::size_t segment = 0;
    while (true) {
        const auto marker = content.find("](", segment);
        if (marker == std::string_view::npos) break;
        // The text since the last handled marker decides whether this "](" belongs to an image. In
        // "[a](b) ![Map](m.png)" the first prefix is "[a", no image, and the second is "b) ![Map",
        // which yields "m.png". Moving segment forward each time matters: otherwise one image
        // would make each later plain link look like an image too.
        const auto prefix = content.substr(segment, marker - segment);
        const bool image = prefix.ends_with('!') || prefix.find("![") != std::string_view::npos;
        if (!image) {
            segment = marker + 2;
            continue;
        }
        const auto close = content.find(')', marker + 2);
        if (close == std::string_view::npos) {
            segment = marker + 2;
            continue;
        }
        const auto target = trim_unicode_whitespace(content.substr(marker + 2, close - marker - 2));
        if (!target.empty()) note_add_once(attachments, std::string(target));
        segment = close + 1;
    }
    return attachments;
}

// The word is lower-cased before the comparison, so prefixes must be passed in lower case or they
// cannot match.
std::vector<std::string> extract_prefixed_refs(std::string_view content, const std::vector<std::string_view>& prefixes) {
    std::vector<std::string> refs;
    const auto ref_char = [](char32_t c) { return note_is_ascii_alnum(c) || c == '-' || c == '_' || c == '/'; };
    for (const auto word : note_words(content)) {
        const auto trimmed =
            note_trim_scalars(word, [](char32_t c) { return c == '(' || c == ')' || c == ',' || c == ';'; });
        const std::string lower = unicode_lowercase(trimmed);
        for (const auto prefix : prefixes) {
            if (!std::string_view(lower).starts_with(prefix)) continue;
            // Cleans up what the first trim left. "(Project:Orion-2)." loses just its "(" there,
            // because the final "." stops the trim at the other end; here "orion-2)." becomes
            // "orion-2". Characters inside the reference are not checked. White space after the
            // prefix ends the word, so rest is then empty and nothing is added.
            const auto rest = note_trim_scalars(std::string_view(lower).substr(prefix.size()),
                                                [&](char32_t c) { return !ref_char(c); });
            if (!rest.empty()) note_add_once(refs, std::string(rest));
        }
    }
    return refs;
}

std::vector<std::string> extract_project_refs(std::string_view content) {
    // None of these prefixes begins another, so a word gives at most one reference.
    return extract_prefixed_refs(content, {"project:", "project=", "projects:"});
}

std::vector<std::string> extract_agent_refs(std::string_view content) {
    return extract_prefixed_refs(content, {"agent:", "agent=", "agents:"});
}

MemoryNote parse_memory_note(std::string_view path, std::string_view relative_path, std::string_view content,
                             std::string_view source) {
    MemoryNote note;
    // The id follows the relative path and not the content, so editing a note keeps its id.
    note.id = "note-" + slugify_text(relative_path);
    note.title = memory_note_title(content, relative_path);
    note.path = std::string(path);
    note.relative_path = std::string(relative_path);
    // Taken over the content exactly as passed in, so a change of line endings alone gives another
    // hash.
    note.hash = sha256_hex(content);
    note.tags = extract_note_tags(content);
    note.links = extract_wiki_links(content);
    note.frontmatter = extract_frontmatter_lines(content);
    note.attachments = extract_note_attachments(content);
    note.project_refs = extract_project_refs(content);
    note.agent_refs = extract_agent_refs(content);
    note.source = std::string(source);
    note.updated_at = now_rfc3339_utc();
    return note;
}

std::string normalize_link_key(std::string_view text) {
    auto trimmed = trim_unicode_whitespace(text);
    while (trimmed.ends_with(".md")) trimmed.remove_suffix(3);
    while (trimmed.ends_with(".markdown")) trimmed.remove_suffix(9);
    // Lower-casing comes after the extension is removed, so just the lower-case spellings of the
    // extension are cut: "Plan.MD" gives "plan md".
    const std::string lower = unicode_lowercase(trimmed);
    std::string key;
    // A blank is written when the next kept character arrives, not when the separator is met. Runs
    // therefore collapse and the key has no blank at either end: "Road_Map - 2.md" gives "road map
    // 2".
    bool pending_space = false;
    std::size_t at = 0;
    while (at < lower.size()) {
        const auto decoded = utf8::decode_at(lower, at);
        at += decoded.length;
        if (!note_is_ascii_alnum(decoded.scalar)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !key.empty()) key.push_back(' ');
        pending_space = false;
        // The scalar is an ASCII letter or digit at this point, so the cast loses nothing.
        key.push_back(static_cast<char>(decoded.scalar));
    }
    return key;
}

std::vector<MemoryNote> compute_note_backlinks(std::vector<MemoryNote> notes) {
    // Each note's link keys once, so the pairwise pass only compares texts.
    std::vector<std::vector<std::string>> link_keys;
    link_keys.reserve(notes.size());
    for (const auto& note : notes) {
        std::vector<std::string> keys;
        for (const auto& link : note.links) {
            const auto slash = link.find_last_of('/');
            // The folder part of a link is dropped, so "[[work/Plan]]" is looked up as "plan" and
            // matches a Plan.md in whichever folder it lies.
            const auto last = slash == std::string::npos ? link : link.substr(slash + 1);
            keys.push_back(normalize_link_key(note_file_stem(last)));
        }
        link_keys.push_back(std::move(keys));
    }
    std::vector<std::vector<std::string>> backlinks(notes.size());
    for (std::size_t n = 0; n < notes.size(); ++n) {
        // A link may name a note in three ways. For "work/Plan.md" titled "Q3 Plan" the keys are
        // "plan", "q3 plan" and "work plan".
        const std::string own[] = {normalize_link_key(note_file_stem(notes[n].relative_path)),
                                   normalize_link_key(notes[n].title), normalize_link_key(notes[n].relative_path)};
        // Compares each note with the whole set, so the cost grows with the square of the number
        // of notes. link_keys[m] belongs to notes[m]; the two lists must stay in the same order.
        for (std::size_t m = 0; m < notes.size(); ++m) {
            // Keeps a note that links to itself out of its own backlinks.
            if (notes[m].path == notes[n].path) continue;
            const bool links_here = std::any_of(link_keys[m].begin(), link_keys[m].end(), [&](const std::string& key) {
                return std::find(std::begin(own), std::end(own), key) != std::end(own);
            });
            if (links_here) note_add_once(backlinks[n], notes[m].relative_path);
        }
    }
    for (std::size_t n = 0; n < notes.size(); ++n) notes[n].backlinks = std::move(backlinks[n]);
    return notes;
}

bool is_path_inside_root(std::string_view path, std::string_view root) {
    const auto normalized_path = normalize_vault_path_text(path);
    const auto normalized_root = normalize_vault_path_text(root);
    // The added "/" stops "/vault2/a.md" from passing as a path below "/vault".
    const bool below = normalized_path == normalized_root || std::string_view(normalized_path).starts_with(normalized_root + "/");
    if (!below) return false;
    std::size_t start = 0;
    // The last segment sets start one past the size, which ends the loop. Whole segments are
    // compared, so a name such as "a..b.md" is accepted.
    while (start <= normalized_path.size()) {
        auto slash = normalized_path.find('/', start);
        if (slash == std::string::npos) slash = normalized_path.size();
        if (std::string_view(normalized_path).substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

std::string relative_vault_path(std::string_view path, std::string_view root) {
    const auto normalized_path = normalize_vault_path_text(path);
    // Normalising removes the root's trailing slash first, so "/vault" and "/vault/" both cut
    // "/vault/a/b.md" down to "a/b.md". The root itself does not start with this prefix and comes
    // back whole.
    const auto prefix = normalize_vault_path_text(root) + "/";
    if (std::string_view(normalized_path).starts_with(prefix)) return normalized_path.substr(prefix.size());
    return normalized_path;
}

}  // namespace orvel
