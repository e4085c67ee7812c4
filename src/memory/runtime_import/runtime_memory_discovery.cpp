/*
 * Finds the memory files of Claude Code and Codex under the given roots, splits them into sections
 * and proposes those that pass a length check and a secret screen. Files are first gathered in a
 * capped listing, then sorted by label and read one by one, with propose_runtime_sections adding
 * to one shared RuntimeMemoryScan. Caps on sources, candidates and directory entries bound the
 * work, and what they cut off is reported as skipped sources. An unreadable source is also just
 * reported, but a failed directory scan ends the whole discovery with an error. The scan holds
 * section text; summarize_runtime_import_candidates copies only the metadata out of it.
 */
#include "memory/runtime_import/runtime_memory_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "memory/runtime_import/runtime_memory_files.h"
#include "memory/runtime_import/runtime_memory_sections.h"

namespace orvel {
namespace {

constexpr std::string_view deferred_sources_label = "Additional allowlisted runtime memory files";
constexpr std::string_view deferred_sources_reason = "One or more sources were left for a later bounded discovery pass";
constexpr std::string_view candidate_limit_reason = "section traversal stopped at the remaining candidate limit";
constexpr std::size_t min_opaque_value_bytes = 32;

// Sources are taken in the order they are added, so when the cap is reached the later ones are
// left out. Only whether deferred is above zero reaches the result, not its value.
struct RuntimeSourceListing {
    std::vector<RuntimeMemorySource> files;
    std::size_t deferred = 0;

    // Listed when its link metadata can be read (a link counts as existing).
    void add(std::filesystem::path file, std::filesystem::path root, std::string label, RuntimeMemoryKind kind) {
        struct stat info{};
        // This check precedes the cap, so a file that does not exist is passed over silently and
        // never counted as deferred.
        if (::lstat(file.c_str(), &info) != 0) return;
        if (files.size() >= max_runtime_memory_sources) {
            ++deferred;
            return;
        }
        files.push_back(RuntimeMemorySource{std::move(file), std::move(root), std::move(label), kind});
    }
};

// The kept entries in file-system order, stopping when `limit` are kept and another would follow.
std::vector<std::string> keep_runtime_entries(const RuntimeDirectoryScan& scan, std::size_t limit, bool& stopped,
                                              bool (*keep)(const RuntimeDirectoryEntry&)) {
    std::vector<std::string> kept;
    for (const auto& entry : scan.entries) {
        if (!keep(entry)) continue;
        // Tested only once a further match turns up: with a limit of 2, two matches leave stopped
        // as it was and a third sets it. It is never reset here, so callers start it at false.
        if (kept.size() >= limit) {
            stopped = true;
            break;
        }
        kept.push_back(entry.name);
    }
    // Sorting follows the cut, so the scan order decides which names are kept and the sort only
    // fixes the order they are handled in.
    std::ranges::sort(kept);
    return kept;
}

bool is_project_folder_entry(const RuntimeDirectoryEntry& entry) { return entry.is_folder; }

bool is_memory_file_entry(const RuntimeDirectoryEntry& entry) {
    if (!entry.is_regular) return false;
    // Only the text after the last dot counts, in either case: "notes.MD" and "a.b.md" pass,
    // "notes.md.bak" does not.
    const auto dot = entry.name.rfind('.');
    // A name that begins with its only dot (".md") has no extension.
    return dot != std::string::npos && dot > 0 && lower_ascii(std::string_view(entry.name).substr(dot + 1)) == "md";
}

bool has_fewer_scalars_than(std::string_view text, std::size_t count) {
    // If the first count - 1 scalars already cover the text, it has fewer than count. With count
    // 3, "ab" is covered by its first two scalars and "abc" is not. The count must be at least 1,
    // or the subtraction wraps.
    return utf8_prefix_scalars(text, count - 1).size() == text.size();
}

void propose_runtime_sections(const RuntimeMemorySource& source, const RuntimeMemorySourceText& read,
                              std::string_view opaque_value, RuntimeMemoryScan& scan) {
    // The candidate limit is shared by all sources: with 150 already proposed, this one may add up
    // to 50.
    const auto split =
        split_runtime_memory_sections(read.text, max_runtime_memory_candidates - scan.candidates.size());
    for (std::size_t index = 0; index < split.sections.size(); ++index) {
        // Numbers count from 1 over all sections of the split, including those passed over below,
        // so the proposed titles may have gaps.
        const std::size_t number = index + 1;
        const auto trimmed = trim_unicode_whitespace(split.sections[index]);
        // Short sections are dropped without an entry in skipped_sources, unlike those the secret
        // screen rejects.
        if (has_fewer_scalars_than(trimmed, min_runtime_memory_section_chars)) continue;
        if (const auto reason = screen_runtime_memory_section(trimmed)) {
            scan.skipped_sources.push_back(
                {source.label, fmt::format("section {} rejected by strict secret policy: {}", number, *reason)});
            continue;
        }
        const auto kind = runtime_memory_kind_json(source.kind);
        // The id depends on kind, label, zero-based position, trimmed text and the opaque value.
        // Unchanged input gives the same id on every scan, while the same text at another position
        // or under another opaque value gets a different one. Changing the field order or the
        // separators would change every id.
        const auto digest = sha256_hex(fmt::format("{}\n{}\n{}\n{}\n{}", kind, source.label, index,
                                                   sha256_hex(trimmed), opaque_value));
        RuntimeMemorySectionCandidate candidate;
        candidate.summary = RuntimeMemoryCandidate{std::string(runtime_memory_candidate_prefix) + digest,
                                                   std::string(kind),
                                                   source.label,
                                                   fmt::format("{} section {}", source.label, number),
                                                   std::string(runtime_memory_candidate_preview),
                                                   std::string(runtime_memory_size_bucket(trimmed.size()))};
        candidate.section_text = std::string(trimmed);
        candidate.captured_at = read.captured_at;
        scan.candidates.push_back(std::move(candidate));
    }
    if (split.stopped_at_limit) scan.skipped_sources.push_back({source.label, std::string(candidate_limit_reason)});
}

}  // namespace

// These strings are part of the candidate digest, so changing one changes the ids of that
// runtime's candidates.
std::string_view runtime_memory_kind_json(RuntimeMemoryKind kind) {
    return kind == RuntimeMemoryKind::codex ? "codex" : "claude_code";
}

std::string_view runtime_memory_kind_label(RuntimeMemoryKind kind) {
    return kind == RuntimeMemoryKind::codex ? "Codex" : "Claude Code";
}

// Copies only each candidate's summary; section_text and captured_at stay behind in the scan.
RuntimeMemoryDiscovery summarize_runtime_import_candidates(const RuntimeMemoryScan& scan) {
    RuntimeMemoryDiscovery out;
    for (const auto& candidate : scan.candidates) out.candidates.push_back(candidate.summary);
    out.scanned_source_count = scan.scanned_source_count;
    out.skipped_sources = scan.skipped_sources;
    out.privacy_notice = std::string(runtime_memory_privacy_notice);
    return out;
}

// The hash stands in for the folder path, so the label does not show the project's name. The label
// enters the candidate digest, which means a moved or renamed folder gives its sections new ids.
std::string runtime_memory_project_label(const std::filesystem::path& project_folder) {
    const std::string path = project_folder.string();
    std::string utf16;
    for (std::size_t at = 0; at < path.size();) {
        const auto decoded = utf8::decode_at(path, at);
        at += decoded.length;
        // Writes the low byte first, so 'A' becomes the bytes 41 00 in hex.
        const auto put = [&](char16_t unit) {
            utf16.push_back(static_cast<char>(unit & 0xFF));
            utf16.push_back(static_cast<char>(unit >> 8));
        };
        // Scalars above the 16-bit range need a surrogate pair. For U+1F600, v is 0xF600, the high
        // unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
        if (decoded.scalar >= 0x10000) {
            const char32_t v = decoded.scalar - 0x10000;
            put(static_cast<char16_t>(0xD800 + (v >> 10)));
            put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            put(static_cast<char16_t>(decoded.scalar));
        }
    }
    return "project-" + sha256_hex(utf16).substr(0, 12);
}

Result<std::filesystem::path> resolve_runtime_memory_profile_folder() {
    // A relative HOME is treated like an unset one and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
    struct passwd entry{};
    struct passwd* found = nullptr;
    // Backs the strings that entry points to, so it must live until pw_dir has been copied into
    // the returned path.
    std::string buffer(16384, '\0');
    // getpwuid_r also returns 0 when the user has no entry, and then only the null found tells.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return fail("runtime memory discovery could not resolve the local home directory");
}

Result<RuntimeMemoryScan> scan_runtime_memory_sources(const std::filesystem::path& profile_folder,
                                                      const std::optional<std::string>& codex_home,
                                                      std::string_view opaque_value) {
    // Checked before any file is looked at, since every candidate id is bound to this value.
    if (opaque_value.size() < min_opaque_value_bytes)
        return fail("runtime memory discovery requires an opaque account binding");
    RuntimeSourceListing listing;
    std::size_t budget = runtime_memory_entry_budget;

    const auto claude_root = profile_folder / ".claude";
    listing.add(claude_root / "CLAUDE.md", claude_root, "Claude Code/CLAUDE.md", RuntimeMemoryKind::claude_code);

    const auto projects_folder = claude_root / "projects";
    // At most CLAUDE.md is listed by now, so this is 199 or 200.
    const std::size_t project_limit = std::max<std::size_t>(1, max_runtime_memory_sources - listing.files.size());
    const auto projects = TRY(scan_runtime_memory_directory(projects_folder, claude_root, project_limit, budget));
    bool stopped = false;
    const auto project_names = keep_runtime_entries(projects, project_limit, stopped, &is_project_folder_entry);
    if (projects.truncated || stopped) ++listing.deferred;

    for (const auto& project : project_names) {
        // One deferral stands for all remaining projects. Past this check at least one source slot
        // is free, so the limit below is never zero.
        if (listing.files.size() >= max_runtime_memory_sources || budget == 0) {
            ++listing.deferred;
            break;
        }
        const auto project_folder = projects_folder / project;
        const std::size_t limit = max_runtime_memory_sources - listing.files.size();
        const auto memory = TRY(scan_runtime_memory_directory(project_folder / "memory", claude_root, limit, budget));
        bool memory_stopped = false;
        const auto names = keep_runtime_entries(memory, limit, memory_stopped, &is_memory_file_entry);
        if (memory.truncated || memory_stopped) ++listing.deferred;
        const auto project_label = runtime_memory_project_label(project_folder);
        // A file name that is not valid UTF-8 is replaced in the label only; the path keeps its
        // original bytes so that the file can still be opened.
        for (const auto& name : names)
            listing.add(project_folder / "memory" / name, claude_root,
                        fmt::format("Claude Code/projects/{}/memory/{}", project_label,
                                    is_valid_utf8(name) ? name : std::string("memory.md")),
                        RuntimeMemoryKind::claude_code);
    }

    // A given codex_home replaces the default folder. These files are listed last, so they are the
    // ones deferred when Claude Code files have filled the listing.
    const auto codex_root = codex_home ? std::filesystem::path(*codex_home) : profile_folder / ".codex";
    for (const char* name : {"memory_summary.md", "MEMORY.md"})
        listing.add(codex_root / "memories" / name, codex_root, fmt::format("Codex/memories/{}", name),
                    RuntimeMemoryKind::codex);

    // Sources are read in label order, which decides who uses up the shared candidate limit first:
    // "Claude Code/..." sorts before "Codex/...".
    std::ranges::stable_sort(listing.files, {}, &RuntimeMemorySource::label);
    RuntimeMemoryScan scan;
    for (const auto& source : listing.files) {
        auto read = read_runtime_memory_source(source.file, source.root);
        if (!read) {
            scan.skipped_sources.push_back({source.label, read.error()});
            continue;
        }
        // Counts each source that could be read, even if none of its sections becomes a candidate.
        ++scan.scanned_source_count;
        propose_runtime_sections(source, *read, opaque_value, scan);
    }
    // However many deferrals there were, they are reported as a single entry under a general
    // label.
    if (listing.deferred > 0)
        scan.skipped_sources.push_back({std::string(deferred_sources_label), std::string(deferred_sources_reason)});
    // The final order follows the hashed ids, so candidates of one source do not stay together.
    std::ranges::sort(scan.candidates, {}, [](const RuntimeMemorySectionCandidate& c) -> const std::string& {
        return c.summary.candidate_id;
    });
    return scan;
}

Result<RuntimeMemoryRoots> resolve_runtime_memory_roots() {
    RuntimeMemoryRoots roots{TRY(resolve_runtime_memory_profile_folder()), std::nullopt};
    // Copies the value, as the pointer from getenv may not survive a later change to the
    // environment.
    if (const char* value = std::getenv("CODEX_HOME")) roots.codex_home = value;
    return roots;
}

// Works from the roots passed in rather than the environment, so a caller can supply its own
// folders.
Result<RuntimeMemoryScan> discover_runtime_memory_candidates(const RuntimeMemoryRoots& roots,
                                                             std::string_view opaque_value) {
    return scan_runtime_memory_sources(roots.profile_folder, roots.codex_home, opaque_value);
}

}  // namespace orvel
