/*
 * Reads the projects of the active account from the database. The account authority is looked up
 * first and its account reference is bound into the query, so rows of other owners are filtered
 * out in SQL.
 */
#include "snapshot/project_records.h"

#include "account/account_authority.h"
#include "core/column_types.h"

namespace orvel {

Result<std::vector<ProjectRecord>> read_owned_projects(WorkspaceDatabase& db) {
    auto authority = TRY(read_current_account_authority(db));
    // No authority is a normal, signed-out state: the caller gets an empty list, not an error.
    if (!authority) return std::vector<ProjectRecord>{};
    return db.query_all(
        R"(
            SELECT id, name, kind, source_path, source_host, remote_path, url, goal_md,
                   logo_ref, status, owner_account_ref, revision, origin_device_id,
                   source_device_id, updated_at
            FROM projects
            WHERE owner_account_ref = ?1 AND tombstone = 0
            ORDER BY name ASC
            )",
        [](const db::Statement& row) -> Result<ProjectRecord> {
            using namespace account_columns;
            // The numbers below are positions in the SELECT list, counted from 0: status is 9,
            // owner_account_ref 10, revision 11. A column added in the middle shifts each later
            // index.
            ProjectRecord project;
            project.id = TRY(text(row, 0));
            project.name = TRY(text(row, 1));
            project.kind = TRY(text(row, 2));
            // Columns 3 to 8 may be absent and go through optional_text; a failed read in a row
            // ends the callback with that error.
            project.source_path = TRY(optional_text(row, 3));
            project.source_host = TRY(optional_text(row, 4));
            project.remote_path = TRY(optional_text(row, 5));
            project.url = TRY(optional_text(row, 6));
            project.goal_md = TRY(optional_text(row, 7));
            project.logo_ref = TRY(optional_text(row, 8));
            project.status = TRY(text(row, 9));
            project.owner_account_ref = TRY(text(row, 10));
            project.revision = TRY(integer(row, 11));
            project.origin_device_id = TRY(text(row, 12));
            project.source_device_id = TRY(text(row, 13));
            project.updated_at = TRY(text(row, 14));
            return project;
        },
        authority->active_account_ref);
}

}  // namespace orvel
