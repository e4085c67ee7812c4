#include "agents/project_saving.h"

#include <limits>

#include "core/ids.h"
#include "core/text.h"
#include "ombrel/bridges/projects_continuity_row.h"
#include "workspace/receipts.h"

namespace orvel {

namespace {

bool longer_than(std::string_view text, std::size_t scalars) {
    return utf8_prefix_scalars(text, scalars).size() < text.size();
}

}  // namespace

Result<ProjectRecord> clean_project_input(const ProjectInput& input, const std::string& owner_account_ref,
                                          const std::string& device_id, const std::string& now) {
    ProjectRecord project;
    project.name = std::string(trim_unicode_whitespace(input.name));
    if (project.name.empty()) return fail("Project name is required.");
    if (longer_than(project.name, 200)) return fail("Project name must be 200 characters or fewer.");
    project.goal_md = non_empty_trimmed(input.goal_md);
    if (project.goal_md && longer_than(*project.goal_md, 1000))
        return fail("Project goal must be 1,000 characters or fewer.");
    project.id = input.id ? *input.id : new_prefixed_id("project");
    project.status = non_empty_trimmed(input.status).value_or("registered");
    TRY(validate_project_status(project.status));
    project.kind = std::string(trim_unicode_whitespace(input.kind));
    project.source_path = non_empty_trimmed(input.source_path);
    project.source_host = non_empty_trimmed(input.source_host);
    project.remote_path = non_empty_trimmed(input.remote_path);
    project.url = non_empty_trimmed(input.url);
    project.logo_ref = non_empty_trimmed(input.logo_ref);
    project.owner_account_ref = owner_account_ref;
    project.origin_device_id = device_id;
    project.source_device_id = device_id;
    project.updated_at = now;
    return project;
}

Result<std::optional<std::int64_t>> read_owned_project_revision(WorkspaceDatabase& db, const std::string& id,
                                                                const std::string& owner) {
    return db.query_optional("SELECT revision FROM projects WHERE id = ?1 AND owner_account_ref = ?2",
                             [](const db::Statement& row) { return row.column_int64(0); }, id, owner);
}

Result<std::int64_t> write_project_with_receipt(WorkspaceDatabase& db, const ProjectRecord& project) {
    auto transaction = TRY(db::Transaction::immediate(db));
    // Read under the write lock: a continuity event applied meanwhile cannot
    // leave two saves at one revision.
    const auto previous = TRY(read_owned_project_revision(db, project.id, project.owner_account_ref));
    std::int64_t revision = 1;
    if (previous)
        revision = *previous == std::numeric_limits<std::int64_t>::max() ? *previous : std::max<std::int64_t>(1, *previous + 1);
    TRY(db.run(R"(INSERT INTO projects (id, name, kind, source_path, source_host, remote_path, url, goal_md, logo_ref,
                                        status, owner_account_ref, revision, origin_device_id, source_device_id,
                                        tombstone, updated_at)
                  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15)
                  ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind,
                      source_path = excluded.source_path, source_host = excluded.source_host,
                      remote_path = excluded.remote_path, url = excluded.url, goal_md = excluded.goal_md,
                      logo_ref = excluded.logo_ref, status = excluded.status,
                      owner_account_ref = excluded.owner_account_ref, revision = excluded.revision,
                      origin_device_id = excluded.origin_device_id, source_device_id = excluded.source_device_id,
                      tombstone = 0, updated_at = excluded.updated_at
                  WHERE projects.owner_account_ref = excluded.owner_account_ref OR projects.owner_account_ref IS NULL)",
               project.id, project.name, project.kind, project.source_path, project.source_host, project.remote_path,
               project.url, project.goal_md, project.logo_ref, project.status, project.owner_account_ref, revision,
               project.origin_device_id, project.source_device_id, project.updated_at));
    if (db.changes() == 0) return fail("project_account_authority_denied: project id belongs to another account");
    TRY(insert_receipt(db, Receipt{new_prefixed_id("receipt"), project.updated_at, "project.saved", project.id,
                                   "succeeded",
                                   "Account-scoped project revision " + std::to_string(revision) +
                                       " saved for continuity."}));
    TRY(transaction.commit());
    return revision;
}

}  // namespace orvel
