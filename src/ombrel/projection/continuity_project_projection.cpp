/*
 * Turns a "projects" continuity event into an upsert of one row in the workspace's projects table.
 * The event must carry the active account and agree with itself about the entity id before its
 * fields are read. An event that the stored row itself produces is left alone; the rest go through
 * an upsert whose WHERE clause holds the ownership and revision rules. A refused write therefore
 * shows up as zero changed rows, which is then sorted into an error or a quiet success. Both
 * successful ways out check the account authority read at the start once more.
 */
#include "ombrel/projection/continuity_project_projection.h"

#include "account/account_authority.h"
#include "core/database.h"
#include "core/text.h"
#include "ombrel/bridges/projects_continuity_row.h"

namespace orvel {

namespace project_projection {

// A missing key, a value that is not a string and a string of nothing but whitespace all fail with
// the same message, which names the key. The value comes back trimmed, so " p1 " is compared and
// stored as "p1".
Result<std::string> required_text(const nlohmann::json& data, std::string_view key) {
    const auto found = data.find(key);
    if (found != data.end() && found->is_string()) {
        const auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fail("continuity project requires payload.data." + std::string(key));
}

// Unlike the required fields, an absent, non-string or blank summary is no error. It becomes an
// empty optional, and the upsert then replaces the stored goal_md with NULL rather than keeping
// the old goal.
std::optional<std::string> summary_of(const nlohmann::json& data) {
    const auto found = data.find("summary");
    if (found == data.end() || !found->is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Rebuilds the event id from the row as it stands now. A match means the row still yields this
// very event; once the row has moved on to yield another id, the event takes the normal upsert
// path. A row without an owner is not found here, since the query asks for this account.
Result<bool> is_source_row_of(WorkspaceDatabase& db, std::string_view account,
                              const ContinuityEventEnvelope& envelope) {
    const auto row = TRY(db.query_optional(
        "SELECT id, name, status, goal_md, revision, tombstone, updated_at, source_device_id FROM projects "
        "WHERE id = ?1 AND owner_account_ref = ?2",
        [](const db::Statement& r) {
            // The members are filled by position, so the SELECT list and this initializer must
            // change together.
            return ProjectContinuityRow{r.column_text(0),  r.column_text(1),         r.column_text(2),
                                        r.column_optional_text(3), r.column_int64(4), r.column_int64(5) != 0,
                                        r.column_text(6),  r.column_optional_text(7)};
        },
        envelope.entity_id, account));
    // A NULL source device compares unequal to any device id, so such a row never counts as the
    // event's source.
    return row && row->source_device_id == envelope.origin.device_id &&
           project_continuity_event_id(*row) == envelope.event_id;
}

}  // namespace project_projection

// Must run before the first query on projects, which would fail in a workspace without the table.
// An existing table is left as it is: a column added here does not reach it. The id alone is the
// primary key, so two accounts cannot each hold a row for the same project id.
Status ensure_projects_table(WorkspaceDatabase& db) {
    return db.execute(
        "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, "
        "source_path TEXT, source_host TEXT, remote_path TEXT, url TEXT, goal_md TEXT, logo_ref TEXT, status TEXT NOT "
        "NULL, owner_account_ref TEXT, revision INTEGER NOT NULL DEFAULT 1, origin_device_id TEXT, source_device_id "
        "TEXT, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL)");
}

Result<std::optional<std::optional<std::string>>> read_project_owner(WorkspaceDatabase& db,
                                                                     std::string_view project_id) {
    return db.query_optional("SELECT owner_account_ref FROM projects WHERE id = ?1",
                             [](const db::Statement& row) { return row.column_optional_text(0); }, project_id);
}

Status apply_continuity_project_event(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope) {
    using namespace project_projection;
    TRY(ensure_projects_table(db));
    const auto authority = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    if (envelope.payload.entity_id != envelope.entity_id)
        return fail("continuity project payload entityId does not match the envelope");
    const auto& data = envelope.payload.data;
    if (!data.is_object()) return fail("continuity project payload data must be an object");
    const auto project_id = TRY(required_text(data, "projectId"));
    // Together with the check above, this makes the envelope, the payload and the data name one
    // project, so the row written is that of the entity the event is about.
    if (project_id != envelope.entity_id) return fail("continuity project projectId does not match the envelope");
    const auto title = TRY(required_text(data, "title"));
    const auto status = TRY(required_text(data, "status"));
    const auto summary = summary_of(data);

    const auto& account = authority.active_account_ref;
    // This desktop's own export of the very row it reads: the row already is
    // what the event says, and keeps its whole name and goal (the event's title
    // and summary are cut and trimmed) and its revision.
    if (TRY(is_source_row_of(db, account, envelope))) return require_unchanged_account_authority(db, authority);
    // With revision 5 stored, an event of revision 5 or 6 overwrites the row and one of revision 4
    // changes nothing. A row with no owner is taken over by this account. The kind, source, url
    // and logo columns are not in the update list, so an existing project keeps them.
    TRY(db.run(
        "INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, origin_device_id, "
        "source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'project', ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9) "
        "ON CONFLICT (id) DO UPDATE SET name = excluded.name, goal_md = excluded.goal_md, status = excluded.status, "
        "owner_account_ref = excluded.owner_account_ref, revision = excluded.revision, origin_device_id = "
        "excluded.origin_device_id, source_device_id = excluded.source_device_id, tombstone = excluded.tombstone, "
        "updated_at = excluded.updated_at WHERE (projects.owner_account_ref IS NULL OR projects.owner_account_ref = "
        "excluded.owner_account_ref) AND excluded.revision >= projects.revision",
        project_id, title, summary, status, account, envelope.revision, envelope.origin.device_id,
        envelope.tombstone ? 1 : 0, envelope.occurred_at));
    // Zero changes has two causes. Another account's row is an error; a row already at a higher
    // revision is success, because the stale event has nothing to add. The count must be read
    // before another write replaces it.
    if (db.changes() == 0) {
        const auto owner = TRY(read_project_owner(db, project_id));
        if (owner && *owner && **owner != account) return fail(kProjectOwnedByAnotherAccount);
    }
    return require_unchanged_account_authority(db, authority);
}

}  // namespace orvel
