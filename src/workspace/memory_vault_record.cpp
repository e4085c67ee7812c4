/*
 * Loads the default memory vault by mapping its row, column by column, into a record. When the row
 * is absent the caller gets a freshly built default instead, and the result does not tell the two
 * apart. A failed query or an unreadable column is returned as an error and does not lead to that
 * fallback.
 */
#include "workspace/memory_vault_record.h"

#include "core/column_types.h"
#include "workspace/memory_vault.h"

namespace orvel {

namespace {

Result<std::optional<MemoryVault>> map_memory_vault_row(WorkspaceDatabase& db) {
    return db.query_optional(R"(
            SELECT id, name, connector_kind, machine_id, root_path, status, note_count, link_count, manifest_path, updated_at
            FROM memory_vault
            WHERE id = 'default'
            )",
                             [](const db::Statement& row) -> Result<MemoryVault> {
                                 using namespace account_columns;
                                 MemoryVault vault;
                                 // The numbers are positions in the SELECT list above, so a column
                                 // added or moved there must be matched here. Columns 3 and 8 are
                                 // the two read as optional.
                                 vault.id = TRY(text(row, 0));
                                 vault.name = TRY(text(row, 1));
                                 vault.connector_kind = TRY(text(row, 2));
                                 vault.machine_id = TRY(optional_text(row, 3));
                                 vault.root_path = TRY(text(row, 4));
                                 vault.status = TRY(text(row, 5));
                                 vault.note_count = TRY(integer(row, 6));
                                 vault.link_count = TRY(integer(row, 7));
                                 vault.manifest_path = TRY(optional_text(row, 8));
                                 vault.updated_at = TRY(text(row, 9));
                                 return vault;
                             });
}

}  // namespace

Result<MemoryVault> read_default_memory_vault(WorkspaceDatabase& db, const std::filesystem::path& root) {
    auto vault = TRY(map_memory_vault_row(db));
    if (!vault) return build_default_memory_vault(root);
    return std::move(*vault);
}

}  // namespace orvel
