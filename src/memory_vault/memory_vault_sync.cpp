/*
 * Rebuilds the note index from the vault's markdown files and publishes the result.
 * sync_memory_vault opens the workspace and passes the default vault to scan_memory_vault, which
 * empties the table, collects the notes from disk or over ssh, works out their backlinks and
 * stores them. Both collectors return the same vector of MemoryNote, so the steps after them are
 * shared. The database carries the state between steps: rows are written first, then a fresh
 * snapshot is read and the manifest or snapshot files are made from it.
 */
#include "memory_vault/memory_vault_sync.h"

#include <chrono>
#include <system_error>

#include "agents/command_runners.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "memory_vault/memory_note_parsing.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/memory_context_manifest.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/memory_notes.h"
#include "workspace/memory_vault.h"
#include "workspace/memory_vault_confined_files.h"
#include "workspace/receipts.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// Setting bit 0x20 folds an ASCII capital to its small letter, so ".md", ".MD" and ".Md" all
// match: 'M' is 0x4D and becomes 0x6D, 'm'. The size test comes first, which keeps the index reads
// in range and turns away ".markdown".
bool has_markdown_extension(const std::filesystem::path& path) {
    const auto extension = path.extension().string();
    return extension.size() == 3 && extension[0] == '.' && (extension[1] | 0x20) == 'm' && (extension[2] | 0x20) == 'd';
}

// An unreadable file time falls back to the present time, so it does not stop the scan.
// last_write_time follows links, so a linked note carries the time of its target.
std::string note_modified_at(const std::filesystem::path& path) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    if (error) return now_rfc3339_utc();
    return format_rfc3339_utc(std::chrono::file_clock::to_sys(written));
}

// Bytes that are not valid UTF-8 give an error that the walk passes up, so one such file ends the
// scan instead of being skipped, linked notes included. The path is that of the entry in the
// vault, even when the bytes came from a link's target.
Status add_local_note(const std::filesystem::path& path, const std::string& relative, std::string bytes,
                      std::vector<MemoryNote>& notes) {
    if (!is_valid_utf8(bytes))
        return fail("Unable to read memory note " + path.string() + ": stream did not contain valid UTF-8");
    auto note = parse_memory_note(path.string(), relative, bytes, "vault");
    note.updated_at = note_modified_at(path);
    notes.push_back(std::move(note));
    return {};
}

// Depth first; root is only needed to confine linked notes. The limit is tested on entry: with 499
// notes so far, a folder holding 30 notes is still read whole and the count reaches 529, after
// which further folders return at once.
Status walk_vault_folder_below(const std::filesystem::path& root, const std::filesystem::path& folder,
                               const std::string& relative_folder, std::vector<MemoryNote>& notes) {
    if (notes.size() >= kMemoryVaultScanLimit) return {};
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return fail("Unable to read memory vault folder " + folder.string() + ": " + error.message());
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // after it reports the error. Without that check a half-read folder would pass as complete.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) return fail(error.message());
        const auto& entry = *entries;
        const auto name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        const auto relative = relative_folder.empty() ? name : relative_folder + "/" + name;
        const auto type = entry.symlink_status(error).type();
        if (error) return fail(error.message());
        if (type == std::filesystem::file_type::directory) {
            TRY(walk_vault_folder_below(root, entry.path(), relative, notes));
        } else if (type == std::filesystem::file_type::regular) {
            if (!has_markdown_extension(entry.path())) continue;
            auto bytes = read_unlinked_vault_file(entry.path());
            if (!bytes) return fail("Unable to read memory note " + entry.path().string() + ": " + bytes.error());
            TRY(add_local_note(entry.path(), relative, std::move(*bytes), notes));
        } else if (type == std::filesystem::file_type::symlink) {
            // A linked folder is never entered (a link to an ancestor would loop); a
            // linked note counts only when it resolves to a file inside the vault.
            if (!has_markdown_extension(entry.path())) continue;
            // A dangling link, a target that cannot be confined and a failed read each skip the
            // link, whereas a regular note that cannot be read ends the scan.
            std::error_code follow_error;
            if (!std::filesystem::is_regular_file(entry.path(), follow_error)) continue;
            auto target = resolve_confined_vault_target(root, entry.path());
            if (!target || !*target) continue;
            auto bytes = read_confined_vault_file(**target);
            if (!bytes) continue;
            TRY(add_local_note(entry.path(), relative, std::move(*bytes), notes));
        }
    }
    if (error) return fail(error.message());
    return {};
}

Result<std::vector<MemoryNote>> collect_local_notes(const MemoryVault& vault) {
    const std::filesystem::path root(vault.root_path);
    std::error_code error;
    if (const auto found = std::filesystem::status(root, error); error || !std::filesystem::exists(found))
        return fail("Memory vault does not exist: " + vault.root_path);
    TRY(ensure_vault_scaffolding(root));
    std::vector<MemoryNote> notes;
    TRY(walk_memory_vault_folder(root, root, notes));
    return notes;
}

// Blank lines are dropped and do not count towards the limit, and a last line without a line feed
// is still taken: "/v/a.md\r\n\n/v/b.md" gives "/v/a.md" and "/v/b.md".
std::vector<std::string> remote_listing_lines(std::string_view output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size() && lines.size() < kMemoryVaultScanLimit) {
        auto feed = output.find('\n', start);
        if (feed == std::string_view::npos) feed = output.size();
        auto line = output.substr(start, feed - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto trimmed = trim_unicode_whitespace(line);
        if (!trimmed.empty()) lines.emplace_back(trimmed);
        start = feed + 1;
    }
    return lines;
}

Result<std::vector<MemoryNote>> collect_remote_notes(WorkspaceDatabase& db, const std::filesystem::path& workspace_root,
                                                     const MemoryVault& vault) {
    const auto snapshot = TRY(read_workspace_snapshot(db, workspace_root));
    const auto target = TRY(attached_vault_ssh_target(vault, snapshot.machines));
    std::string root(trim_unicode_whitespace(vault.root_path));
    while (!root.empty() && root.back() == '/') root.pop_back();
    // The root is quoted here for the inner sh, and the whole listing is quoted again below for
    // the shell that ssh starts; with one layer missing, a root such as "/my notes" would split in
    // two. Sorting before head makes the kept paths the first in sort order, not in find's order.
    // The 500 repeats kMemoryVaultScanLimit, so change both together.
    const std::string listing = "find " + quote_posix_shell_argument(root) + " -path " +
                                quote_posix_shell_argument(root + "/.obsidian") +
                                " -prune -o -type f \\( -iname '*.md' -o -iname '*.markdown' \\) -print | sort | "
                                "head -n 500";
    const auto listed = TRY(run_ssh_command_bytes(target, "sh -lc " + quote_posix_shell_argument(listing)));
    if (!listed.success) return fail("Unable to scan remote memory vault: " + listed.standard_error);
    std::vector<MemoryNote> notes;
    for (const auto& path : remote_listing_lines(listed.standard_output)) {
        if (!is_path_inside_root(path, root)) continue;
        const auto read = TRY(run_ssh_command_bytes(target, "cat -- " + quote_posix_shell_argument(path)));
        // A file the remote side cannot read is left out of the index.
        if (!read.success) continue;
        notes.push_back(parse_memory_note(path, relative_vault_path(path, root), read.standard_output, target));
    }
    return notes;
}

}  // namespace

Status walk_memory_vault_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                                std::vector<MemoryNote>& notes) {
    std::string relative;
    // For the root itself the prefix must stay empty, since lexically_relative would give "." and
    // paths like "./a.md". With root /v and folder /v/a/b the prefix is "a/b".
    if (folder != root) relative = folder.lexically_relative(root).generic_string();
    return walk_vault_folder_below(root, folder, relative, notes);
}

Status store_indexed_memory_notes(WorkspaceDatabase& db, MemoryVault vault, const std::vector<MemoryNote>& notes) {
    std::int64_t link_count = 0;
    for (const auto& note : notes) {
        TRY(upsert_memory_note(db, note));
        link_count += static_cast<std::int64_t>(note.links.size());
    }
    // Set only after each note is stored, so a failed upsert returns before the row is marked.
    // Three notes with 2, 0 and 3 links give a note count of 3 and a link count of 5.
    vault.status = "indexed";
    vault.note_count = static_cast<std::int64_t>(notes.size());
    vault.link_count = link_count;
    vault.updated_at = now_rfc3339_utc();
    return upsert_memory_vault(db, vault);
}

Status scan_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& workspace_root, const MemoryVault& vault) {
    TRY(db.execute("DELETE FROM memory_notes"));
    std::vector<MemoryNote> notes;
    if (vault.connector_kind == "attached_machine") notes = TRY(collect_remote_notes(db, workspace_root, vault));
    else notes = TRY(collect_local_notes(vault));
    // Needs the complete set, since a note can be linked from one collected after it.
    notes = compute_note_backlinks(std::move(notes));
    MemoryVault indexed = vault;
    indexed.manifest_path = memory_context_manifest_path(workspace_root);
    TRY(store_indexed_memory_notes(db, std::move(indexed), notes));
    const auto snapshot = TRY(read_workspace_snapshot(db, workspace_root));
    return write_memory_context_manifest(workspace_root, snapshot);
}

Result<WorkspaceSnapshot> sync_memory_vault() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto vault = TRY(read_default_memory_vault(db, root));
    TRY(scan_memory_vault(db, root, vault));
    // Reached only when the scan succeeded, so a failed one leaves no receipt. It comes before the
    // last snapshot read so that the published state is taken with the receipt already stored.
    TRY(insert_receipt(db, Receipt{"receipt-" + new_uuid_v4_hyphenated(), now_rfc3339_utc(), "Sync Memory Vault",
                                   vault.root_path, "indexed",
                                   "mode=read-only markdown scan\noutputs=memory/context-manifest.json, memory/notes.json"}));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace orvel
