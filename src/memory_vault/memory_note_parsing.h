#pragma once
// Markdown notes of the memory vault turned into index records: title, hash,
// tags, wiki links, front matter, attachments, project and agent references,
// and the backlinks over a whole set of notes. Pure text work.
#include <string>
#include <string_view>
#include <vector>

#include "workspace/memory_notes.h"

namespace orvel {

// The index record of one note: id "note-" + slug of the relative path, empty
// backlinks, updatedAt now.
MemoryNote parse_memory_note(std::string_view path, std::string_view relative_path, std::string_view content,
                             std::string_view source);

// The first "# " heading with text, else the file stem of the relative path.
std::string memory_note_title(std::string_view content, std::string_view relative_path);

// "#word" hash tags without the "#", first seen first, each once.
std::vector<std::string> extract_note_tags(std::string_view content);
// "[[target|label]]" targets (embeds included), each once.
std::vector<std::string> extract_wiki_links(std::string_view content);
// The trimmed non-empty lines of a leading "---" block; repeats kept.
std::vector<std::string> extract_frontmatter_lines(std::string_view content);
// "![[x]]" embeds and "![alt](x)" image targets in one list, each once.
std::vector<std::string> extract_note_attachments(std::string_view content);
// Lower-case references after one of the prefixes ("project:" ...), each once.
std::vector<std::string> extract_prefixed_refs(std::string_view content, const std::vector<std::string_view>& prefixes);
std::vector<std::string> extract_project_refs(std::string_view content);
std::vector<std::string> extract_agent_refs(std::string_view content);

// The key a wiki link and a note are matched by: no trailing ".md"/".markdown",
// lower case, every run of other than ASCII letters and digits one blank.
std::string normalize_link_key(std::string_view text);

// Every note's backlinks replaced by the relative paths of the other notes that
// link to it; order kept.
std::vector<MemoryNote> compute_note_backlinks(std::vector<MemoryNote> notes);

// Lexical path rules of the vault: trailing "/" then "\" removed, "\" read as "/".
// Inside: equal to the root or below it, with no ".." segment (case-sensitive).
bool is_path_inside_root(std::string_view path, std::string_view root);
// The path below the root, or the whole normalised path when it is not below it.
std::string relative_vault_path(std::string_view path, std::string_view root);

}  // namespace orvel
