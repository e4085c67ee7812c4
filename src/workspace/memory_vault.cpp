/*
 * Manages the memory vault's folder, its database row and the paths and names that go with it. On
 * first use the default vault is described in memory, its folder and starter files are made, and
 * the row is saved last. Other functions find the machine an attached vault lives on and turn a
 * typed path into a usable one. Machine lists are passed in by the caller, not read from the
 * database here.
 */
#include "workspace/memory_vault.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/text.h"
#include "core/time.h"
#include "workspace/memory_vault_confined_files.h"

namespace orvel {

// Written only where no index note exists, so editing this text does not change vaults already set
// up.
const std::string_view kMemoryVaultIndexNoteText =
    "# ORVEL OS Context Index\n"
    "\n"
    "#orvel #context\n"
    "\n"
    "This vault is the shared context layer for connected ORVEL OS agents and machines.\n"
    "\n"
    "## Core Links\n"
    "\n"
    "- [[Agents]]\n"
    "- [[Machines]]\n"
    "- [[Projects]]\n"
    "- [[Receipts]]\n";

namespace {

std::filesystem::path default_vault_folder(const std::filesystem::path& root) { return root / "memory" / "vault"; }

// HOME wins when set and not empty; otherwise the account database is asked. An empty result means
// neither gave a folder.
std::optional<std::filesystem::path> vault_home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

}  // namespace

// Only fills in a record: no folder is created and no row written. updated_at is the current time,
// so two calls can differ.
MemoryVault build_default_memory_vault(const std::filesystem::path& root) {
    MemoryVault vault;
    vault.id = "default";
    vault.name = "ORVEL Local Vault";
    vault.connector_kind = "local_folder";
    vault.root_path = default_vault_folder(root).string();
    vault.status = "ready";
    vault.manifest_path = memory_context_manifest_path(root);
    vault.updated_at = now_rfc3339_utc();
    return vault;
}

std::string memory_context_manifest_path(const std::filesystem::path& root) {
    return (root / "memory" / "context-manifest.json").string();
}

// Can be repeated on a vault in use, since existing folders are accepted and an existing index
// note is left alone.
Status ensure_vault_scaffolding(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder / ".obsidian", error);
    if (error) return fail("Unable to create Obsidian metadata folder: " + error.message());
    const auto note = folder / kMemoryVaultIndexNoteName;
    // symlink_status does not follow links, so even a dangling link counts as existing and is
    // kept. An error here falls through to the exclusive create, which reports any real problem.
    const auto existing = std::filesystem::symlink_status(note, error);
    if (!error && existing.type() != std::filesystem::file_type::not_found) return {};
    // O_EXCL and O_NOFOLLOW: a link planted at the name never carries the write elsewhere.
    if (auto written = create_new_vault_file(note, kMemoryVaultIndexNoteText); !written)
        return fail("Unable to create memory index note: " + written.error());
    return {};
}

Status ensure_default_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& root) {
    // A row that exists ends the call, so the folder is not checked or made again.
    const auto existing = TRY(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM memory_vault WHERE id = 'default'"));
    if (existing != 0) return {};
    const auto vault = build_default_memory_vault(root);
    std::error_code error;
    std::filesystem::create_directories(vault.root_path, error);
    if (error) return fail("Unable to create memory vault at " + vault.root_path + ": " + error.message());
    TRY(ensure_vault_scaffolding(vault.root_path));
    // Saving the row last means a failure above leaves none behind, and the next call tries again.
    return upsert_memory_vault(db, vault);
}

Status upsert_memory_vault(WorkspaceDatabase& db, const MemoryVault& vault) {
    return db.run(
        R"(INSERT INTO memory_vault
             (id, name, connector_kind, machine_id, root_path, status, note_count, link_count, manifest_path, updated_at)
           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
           ON CONFLICT(id) DO UPDATE SET
             name = excluded.name, connector_kind = excluded.connector_kind, machine_id = excluded.machine_id,
             root_path = excluded.root_path, status = excluded.status, note_count = excluded.note_count,
             link_count = excluded.link_count, manifest_path = excluded.manifest_path,
             updated_at = excluded.updated_at)",
        vault.id, vault.name, vault.connector_kind, vault.machine_id, vault.root_path, vault.status, vault.note_count,
        vault.link_count, vault.manifest_path, vault.updated_at);
}

Result<MachineRecord> find_machine_by_id(const std::vector<MachineRecord>& machines, std::string_view id) {
    for (const auto& machine : machines)
        if (machine.id == id) return machine;
    return fail("Unknown machine id: " + std::string(id));
}

// Blank values count as missing for both the machine id and its ssh_host, and each missing piece
// has its own error.
Result<std::string> attached_vault_ssh_target(const MemoryVault& vault, const std::vector<MachineRecord>& machines) {
    const auto machine_id = non_empty_trimmed(vault.machine_id);
    if (!machine_id) return fail("Attached-machine vault is missing a machine id.");
    const auto machine = TRY(find_machine_by_id(machines, *machine_id));
    const auto target = non_empty_trimmed(machine.ssh_host);
    if (!target) return fail("Attached-machine vault requires an SSH target.");
    return *target;
}

// An id that matches no machine is not an error here; it gets the general name.
std::string default_memory_vault_name(const std::optional<std::string>& machine_id,
                                      const std::vector<MachineRecord>& machines) {
    if (machine_id) {
        if (auto machine = find_machine_by_id(machines, *machine_id)) return machine->name + " Vault";
    }
    return "ORVEL Vault";
}

// Only expands the text; whether the folder exists is not checked.
Result<std::filesystem::path> expand_vault_root_path(std::string_view root_text) {
    const std::string_view text = trim_unicode_whitespace(root_text);
    if (text.empty()) return fail("Choose an Obsidian vault path.");
    // "~", "~/x", "~\x" and their repeated-tilde forms ("~~/x"); "~user" stays as written.
    const auto after_tildes = text.substr(std::min(text.find_first_not_of('~'), text.size()));
    // For "~/x" the part after the tildes is "/x", so it is home-relative; for "~user" it is
    // "user", so it is not. A lone "~" leaves nothing, which also means home.
    const bool home_relative =
        text.front() == '~' && (after_tildes.empty() || after_tildes.front() == '/' || after_tildes.front() == '\\');
    if (!home_relative) return std::filesystem::path(std::string(text));
    const auto home = vault_home_folder();
    if (!home) return fail("Unable to resolve home directory");
    // Joining a path with "/x" would discard the home folder, so "~/x" is cut to "x" first.
    auto rest = after_tildes;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    if (rest.empty()) return *home;
    return *home / std::string(rest);
}

}  // namespace orvel
