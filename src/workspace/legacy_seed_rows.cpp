/*
 * Removes a fixed list of example rows by running one prepared delete for each entry of a constant
 * table.
 */
#include "workspace/legacy_seed_rows.h"

#include <string_view>

namespace orvel {

namespace {

// The statement is stored whole because SQL can bind an id but not a table name.
struct RetiredRow {
    std::string_view delete_statement;
    std::string_view id;
};

constexpr RetiredRow kRetiredRows[] = {
    {"DELETE FROM machines WHERE id = ?1", "machine-windows-control"},
    {"DELETE FROM machines WHERE id = ?1", "machine-ubuntu-desktop"},
    {"DELETE FROM machines WHERE id = ?1", "machine-ubuntu-server"},
    {"DELETE FROM agents WHERE id = ?1", "agent-hermes"},
    {"DELETE FROM agents WHERE id = ?1", "agent-openclaw"},
    {"DELETE FROM agents WHERE id = ?1", "agent-agent-zero"},
    {"DELETE FROM agents WHERE id = ?1", "agent-codex"},
    {"DELETE FROM projects WHERE id = ?1", "project-ombrel"},
    {"DELETE FROM projects WHERE id = ?1", "project-vaskerune-web"},
};

}  // namespace

Status purge_legacy_seed_rows(WorkspaceDatabase& db) {
    // Deleting an absent id changes nothing, so repeated calls succeed; the first failing delete
    // ends the loop.
    for (const auto& row : kRetiredRows) TRY(db.run(row.delete_statement, row.id));
    return {};
}

}  // namespace orvel
