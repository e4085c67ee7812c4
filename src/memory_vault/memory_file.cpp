/*
 * Loads and saves one Markdown note of the configured vault, either on the local disk or over SSH
 * when the vault is attached from another machine. Both commands open the workspace, take the
 * vault from its snapshot and validate the path before touching a file. A save then optionally
 * compares hashes, writes the file, updates the index together with a receipt, and rereads the
 * snapshot for its answer. The trimmed path from validation is used from there on, because index
 * rows are matched by exact path.
 */
#include "memory_vault/memory_file.h"

#include <algorithm>
#include <system_error>

#include "agents/command_runners.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/time.h"
#include "memory_vault/memory_note_parsing.h"
#include "memory_vault/memory_vault_sync.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/memory_notes.h"
#include "workspace/memory_vault.h"
#include "workspace/memory_vault_confined_files.h"
#include "workspace/receipts.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

constexpr std::string_view kOutsideVaultText = "Memory file must stay inside the configured vault root.";

// The source tells where the bytes came from: the SSH target for an attached vault, or "local
// filesystem".
struct LoadedMemoryFile {
    std::string content;
    std::string source;
};

struct OpenedMemoryWorkspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
    WorkspaceSnapshot snapshot;
};

// The order matters: the workspace is initialized before its database is opened, and the snapshot
// is read through that open database. The handle is returned too, so that a save can write through
// it.
Result<OpenedMemoryWorkspace> open_memory_file_workspace() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    OpenedMemoryWorkspace opened;
    opened.root = TRY(resolve_workspace_root());
    opened.db = TRY(open_workspace_db(opened.root));
    opened.snapshot = TRY(read_workspace_snapshot(opened.db, opened.root));
    return opened;
}

bool is_attached_vault(const MemoryVault& vault) { return vault.connector_kind == "attached_machine"; }

// Backlinks depend on other notes, so they come from the index and not from the file's content. A
// file that is not indexed yet has none.
std::vector<std::string> snapshot_backlinks(const WorkspaceSnapshot& snapshot, std::string_view path) {
    for (const auto& note : snapshot.memory_notes)
        if (note.path == path) return note.backlinks;
    return {};
}

Result<LoadedMemoryFile> load_memory_file(const WorkspaceSnapshot& snapshot, const std::string& path) {
    const auto& vault = snapshot.memory_vault;
    if (is_attached_vault(vault)) {
        const auto target = TRY(attached_vault_ssh_target(vault, snapshot.machines));
        // The path is quoted so that spaces and shell characters stay part of one argument, and
        // "--" keeps a path that starts with a dash from being read as an option.
        const auto read = TRY(run_ssh_command_bytes(target, "cat -- " + quote_posix_shell_argument(path)));
        if (!read.success) return fail("Unable to read remote memory file: " + read.standard_error);
        return LoadedMemoryFile{read.standard_output, target};
    }
    auto refuse = [&](const std::string& cause) { return fail("Unable to read memory file at " + path + ": " + cause); };
    // The lexical check passed; a link inside the vault must not lead the read outside it.
    auto target = resolve_confined_vault_target(vault.root_path, path);
    // Two different failures: an error means the path could not be resolved, while an empty result
    // means it resolved to a place outside the vault.
    if (!target) return refuse(target.error());
    if (!*target) return fail(std::string(kOutsideVaultText));
    auto bytes = read_confined_vault_file(**target);
    if (!bytes) return refuse(bytes.error());
    // Hashing, tag parsing and the editor all treat the content as text, so a local file with
    // other bytes is refused instead of being altered.
    if (!is_valid_utf8(*bytes)) return refuse("stream did not contain valid UTF-8");
    return LoadedMemoryFile{std::move(*bytes), "local filesystem"};
}

// Writes the content and answers the receipt's proof text.
Result<std::string> write_memory_file(const WorkspaceSnapshot& snapshot, const std::string& path,
                                      const std::string& content, const std::string& hash) {
    const auto& vault = snapshot.memory_vault;
    if (is_attached_vault(vault)) {
        const auto target = TRY(attached_vault_ssh_target(vault, snapshot.machines));
        // The parent folder is created first, and "&&" keeps cat from running if that fails. The
        // content travels through standard input, so it needs no quoting and does not appear in
        // the command.
        const auto command = "mkdir -p -- " + quote_posix_shell_argument(remote_parent_folder(path)) + " && cat > " +
                             quote_posix_shell_argument(path);
        const auto written = TRY(run_ssh_command_with_input(target, command, content));
        if (!written.success) return fail("Unable to save remote memory file: " + written.standard_error);
        return "target=" + target + "\npath=" + path + "\nmode=remote memory write\nsudo=false\nhash=" + hash;
    }
    auto refuse = [&](const std::string& cause) { return fail("Unable to write local file at " + path + ": " + cause); };
    std::error_code error;
    // The root may not exist before the first save. An existing folder is not an error here, so
    // repeated saves pass through.
    std::filesystem::create_directories(vault.root_path, error);
    if (error) return refuse(error.message());
    // Never through a link: a link inside the vault that points outside is refused,
    // and the file is replaced whole, so a crash keeps the old note.
    auto target = resolve_confined_vault_target(vault.root_path, path);
    if (!target) return refuse(target.error());
    if (!*target) return fail(std::string(kOutsideVaultText));
    if (auto written = write_confined_vault_file(**target, content); !written) return refuse(written.error());
    return "path=" + path + "\nmode=local memory write\nsudo=false\nhash=" + hash;
}

// The index rewritten from its newest rows with the saved note in place of its
// old row, the vault row and the receipt, all in one transaction.
Status record_saved_memory_note(WorkspaceDatabase& db, const MemoryVault& vault, MemoryNote saved,
                                const Receipt& receipt) {
    // Must be read before the DELETE below, since the table is refilled from this list.
    auto notes = TRY(list_recent_memory_notes(db));
    // Dropping the old row first keeps one entry per path; a note that is new to the index simply
    // removes nothing.
    std::erase_if(notes, [&](const MemoryNote& note) { return note.path == saved.path; });
    notes.push_back(std::move(saved));
    // Recomputed over the whole list, because links added or removed in the saved note change the
    // backlinks of other notes.
    notes = compute_note_backlinks(std::move(notes));
    auto transaction = TRY(db::Transaction::immediate(db));
    TRY(db.execute("DELETE FROM memory_notes"));
    TRY(store_indexed_memory_notes(db, vault, notes));
    TRY(insert_receipt(db, receipt));
    return transaction.commit();
}

}  // namespace

// Returns the trimmed path, which callers must use in place of their input. " /vault/Plan.MD "
// under the root "/vault" comes back as "/vault/Plan.MD", with its case kept. The root check looks
// at the path text only; links are dealt with when a local file is opened.
Result<std::string> validate_memory_file_path(std::string_view root, std::string_view path) {
    const std::string trimmed(trim_unicode_whitespace(path));
    if (trimmed.empty()) return fail("Choose a memory file to load.");
    std::string lower = trimmed;
    // Only ASCII letters are folded, which is enough to compare the two suffixes; the copy is not
    // used for anything else.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (!lower.ends_with(".md") && !lower.ends_with(".markdown")) return fail("Memory editor only writes Markdown files.");
    if (!is_path_inside_root(trimmed, root)) return fail(std::string(kOutsideVaultText));
    return trimmed;
}

// "/srv/vault/a/note.md" gives "/srv/vault/a". A bare "note.md" gives ".", a folder that exists
// already, so the mkdir in the write command has nothing to create.
std::string remote_parent_folder(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return ".";
    return std::string(path.substr(0, slash));
}

// The hash is the value a client sends back as previous_hash on its next save, so it must be
// computed over the exact content returned.
MemoryFile build_memory_file(std::string path, std::string relative_path, std::string content,
                             std::vector<std::string> backlinks, std::string source) {
    MemoryFile file;
    file.path = std::move(path);
    file.relative_path = std::move(relative_path);
    file.hash = sha256_hex(content);
    file.tags = extract_note_tags(content);
    file.links = extract_wiki_links(content);
    file.backlinks = std::move(backlinks);
    file.frontmatter = extract_frontmatter_lines(content);
    // Moved only after the hash, tags, links and frontmatter have been taken from it.
    file.content = std::move(content);
    file.source = std::move(source);
    // This is the time at which the answer was built, not the file's modification time.
    file.updated_at = now_rfc3339_utc();
    return file;
}

Result<MemoryFile> read_memory_file(std::string_view path) {
    auto opened = TRY(open_memory_file_workspace());
    const auto& vault = opened.snapshot.memory_vault;
    const auto trimmed = TRY(validate_memory_file_path(vault.root_path, path));
    auto backlinks = snapshot_backlinks(opened.snapshot, trimmed);
    auto loaded = TRY(load_memory_file(opened.snapshot, trimmed));
    return build_memory_file(trimmed, relative_vault_path(trimmed, vault.root_path), std::move(loaded.content),
                             std::move(backlinks), std::move(loaded.source));
}

Result<MemoryFileSaveResult> save_memory_file(const MemoryFileSaveInput& input) {
    auto opened = TRY(open_memory_file_workspace());
    const auto vault = opened.snapshot.memory_vault;
    const auto trimmed = TRY(validate_memory_file_path(vault.root_path, input.path));
    // A given hash guards against overwriting someone else's edit: if the file no longer hashes to
    // it, the save stops before anything is written. A failed load stops it as well. Without a
    // hash the comparison is skipped.
    if (non_empty_trimmed(input.previous_hash)) {
        const auto loaded = TRY(load_memory_file(opened.snapshot, trimmed));
        if (sha256_hex(loaded.content) != *input.previous_hash)
            return fail("Memory file changed since it was loaded. Sync and reload before saving.");
    }
    const auto hash = sha256_hex(input.content);
    // The file is written before the index, so a note row or "saved" receipt is not recorded for a
    // write that failed.
    const auto proof = TRY(write_memory_file(opened.snapshot, trimmed, input.content, hash));
    const auto relative = relative_vault_path(trimmed, vault.root_path);
    const bool attached = is_attached_vault(vault);
    TRY(record_saved_memory_note(opened.db, vault,
                                 parse_memory_note(trimmed, relative, input.content, attached ? "remote vault" : "vault"),
                                 Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Save Memory File", relative,
                                         "saved", proof}));
    // The snapshot opened at the start predates the save, so it is read again to pick up the new
    // note, backlinks and receipt before being written out.
    auto snapshot = TRY(read_workspace_snapshot(opened.db, opened.root));
    TRY(write_workspace_snapshot(opened.root, snapshot));
    // Has to run before the next line moves the snapshot into the result.
    auto backlinks = snapshot_backlinks(snapshot, trimmed);
    MemoryFileSaveResult result{std::move(snapshot), {}};
    result.file = build_memory_file(trimmed, relative, input.content, std::move(backlinks),
                                    attached ? "remote vault" : "local filesystem");
    return result;
}

}  // namespace orvel
