/*
 * Builds the record of the default memory vault and, when the database has none, prepares its
 * folder on disk and stores the record. The files come before the row, so a failure on disk leaves
 * no row behind and the next call tries again.
 */
#include "memory/memory_vault.h"

#include <fstream>
#include <system_error>

#include "core/time.h"

namespace orvel {

namespace {

std::filesystem::path vault_folder(const std::filesystem::path& root) { return root / "memory" / "vault"; }

constexpr std::string_view kContextIndexNote = "ORVEL OS Context Index.md";
constexpr std::string_view kContextIndexText =
    "# ORVEL OS Context Index\n\nNotes in this vault are indexed for ORVEL OS memory context.\n";

}  // namespace

MemoryVault build_default_memory_vault(const std::filesystem::path& root) {
    MemoryVault vault;
    vault.id = "default";
    vault.name = "ORVEL Local Vault";
    vault.connector_kind = "local_folder";
    vault.root_path = vault_folder(root).string();
    vault.status = "ready";
    vault.manifest_path = (root / "memory" / "context-manifest.json").string();
    vault.updated_at = now_rfc3339_utc();
    return vault;
}

Status ensure_default_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& root) {
    auto existing = TRY(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM memory_vault WHERE id = 'default'"));
    if (existing != 0) return {};
    const auto folder = vault_folder(root);
    auto refuse = [&](const std::string& cause) {
        return fail("Unable to create memory vault at " + folder.string() + ": " + cause);
    };
    std::error_code error;
    // Naming the inner folder creates the vault folder and missing parents in the same call;
    // folders that already exist are not an error.
    std::filesystem::create_directories(folder / ".obsidian", error);
    if (error) return refuse(error.message());
    const auto note = folder / kContextIndexNote;
    // A note the user already keeps there is never overwritten.
    if (!std::filesystem::exists(note, error)) {
        std::ofstream out(note, std::ios::binary);
        out << kContextIndexText;
        // Closing flushes the buffer, so a write error that appears only then is still caught by
        // the stream test that follows.
        out.close();
        if (!out) return refuse("unable to write " + std::string(kContextIndexNote));
    }
    const auto vault = build_default_memory_vault(root);
    // OR IGNORE keeps a 'default' row that another connection inserted after the count above.
    TRY(db.run(R"(INSERT OR IGNORE INTO memory_vault
                  (id, name, connector_kind, machine_id, root_path, status, note_count, link_count,
                   manifest_path, updated_at)
                  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))",
               vault.id, vault.name, vault.connector_kind, vault.machine_id, vault.root_path, vault.status,
               vault.note_count, vault.link_count, vault.manifest_path, vault.updated_at));
    return {};
}

}  // namespace orvel
