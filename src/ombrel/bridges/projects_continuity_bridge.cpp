/*
 * Moves projects in both directions between the projects table and the account's continuity
 * stream. For export, the rows this installation produced are turned into changes and handed to
 * the ledger's append as one batch, where events already held are skipped. For import, pushed
 * project events are checked for account, tested as winners of their entity and applied to the
 * table. Both directions compare the captured account authority with the database before doing
 * anything else.
 */
#include "ombrel/bridges/projects_continuity_bridge.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/account_reference.h"
#include "core/continuity_identifier.h"
#include "core/database.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/bridges/continuity_entity_winner.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "ombrel/projection/continuity_project_projection.h"

namespace orvel {
namespace projects_bridge {

// Returns the account's rows from every device, tombstoned ones included; the caller filters by
// device. The id breaks ties between equal update times, so the order is the same on each run.
Result<std::vector<ProjectContinuityRow>> read_account_projects(WorkspaceDatabase& db, std::string_view account) {
    return db.query_all(
        "SELECT id, name, status, goal_md, revision, tombstone, updated_at, source_device_id FROM projects "
        "WHERE owner_account_ref = ?1 ORDER BY updated_at ASC, id ASC",
        [](const db::Statement& row) {
            return ProjectContinuityRow{row.column_text(0),           row.column_text(1),
                                        row.column_text(2),           row.column_optional_text(3),
                                        row.column_int64(4),          row.column_int64(5) != 0,
                                        row.column_text(6),           row.column_optional_text(7)};
        },
        account);
}

// The event of one row, or the reason the row cannot travel.
Result<LocalContinuityChange> project_change(const ProjectContinuityRow& row) {
    // A bad id or status is refused and not repaired, since the phone would otherwise get a
    // project that differs from the local row.
    TRY(validate_contract_identifier(row.id, "projectId"));
    TRY(validate_project_status(row.status));
    // Trimming comes before the cut, so blanks do not use up the limit: three spaces followed by
    // 200 characters keep all 200. A name of nothing but whitespace ends up empty and is refused,
    // also for a tombstoned row.
    const auto title = utf8_prefix_scalars(trim_unicode_whitespace(row.name), 200);
    if (title.empty()) return fail("Project title is required for continuity export.");
    nlohmann::json data = {{"itemId", row.id},
                           {"projectId", row.id},
                           {"title", std::string(title)},
                           {"status", row.status},
                           {"ownerAgentId", "quarn"}};
    // A missing goal and one of only whitespace both leave the summary out, so no empty summary is
    // sent.
    if (row.goal_md)
        if (const auto goal = trim_unicode_whitespace(*row.goal_md); !goal.empty())
            data["summary"] = std::string(utf8_prefix_scalars(goal, 1000));

    LocalContinuityChange change;
    change.event_id = project_continuity_event_id(row);
    change.entity_id = row.id;
    // The two floors differ: a row at revision 0 is sent with revision 1 and counter 0, while a
    // row at revision 5 has 5 in both.
    change.revision = std::max<std::int64_t>(row.revision, 1);
    change.tombstone = row.tombstone;
    // Both times come from the row and not from the clock, so exporting an unchanged row again
    // gives the same values.
    change.occurred_at = row.updated_at;
    change.received_at = row.updated_at;
    change.hlc_counter = std::max<std::int64_t>(row.revision, 0);
    change.correlation_id = row.id;
    change.causation_id = change.event_id;
    change.domain = "projects";
    change.event_type = row.tombstone ? "project.tombstoned" : "project.upserted";
    change.data = std::move(data);
    return change;
}

// An id that fails the identifier check is not printed, which keeps arbitrary text out of the log.
// The reason is printed with an explicit length because a string_view need not end in a zero byte.
void name_skipped_project(std::string_view id, std::string_view reason) {
    const std::string shown = is_continuity_identifier(id) ? std::string(id) : std::string("(an invalid id)");
    std::fprintf(stderr, "project continuity export skipped project %s: %.*s\n", shown.c_str(), int(reason.size()),
                 reason.data());
}

}  // namespace projects_bridge

Result<std::int64_t> materialize_project_continuity_events(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                           OsKeyringKeyStore& signing_keys,
                                                           const CapturedAccountAuthority& authority,
                                                           const Clock& clock) {
    TRY(ensure_account_authority_unchanged(db, authority));
    if (!authority.authority) return fail(kAccountAuthoritySignInRequired);
    const auto& account = authority.authority->active_account_ref;
    TRY(ensure_projects_table(db));
    // Reads the stored identity directly, because ensure_installation_identity further down takes
    // the signing key store and must not run when there is nothing to export.
    const auto device_id = TRY(db.query_optional(
        "SELECT device_id FROM ombrel_installation_identity WHERE id = 'default'",
        [](const db::Statement& row) { return row.column_text(0); }));
    if (!device_id) return 0;
    // Tombstoned projects count too, as their removal also has to travel.
    const auto own = TRY(db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM projects WHERE owner_account_ref = ?1 AND source_device_id = ?2", account, *device_id));
    if (own == 0) return 0;

    const auto identity = TRY(ensure_installation_identity(db, true, signing_keys));
    const auto rows = TRY(projects_bridge::read_account_projects(db, account));
    const auto stream_id = TRY(derive_projects_continuity_stream_id(account, identity.device_id));
    std::vector<LocalContinuityChange> changes;
    for (const auto& row : rows) {
        // Rows of other devices, or of none, are never looked at.
        if (!row.source_device_id || *row.source_device_id != identity.device_id) continue;
        // A row that cannot be represented costs only itself: it is named and the loop goes on.
        auto change = projects_bridge::project_change(row);
        if (!change) {
            projects_bridge::name_skipped_project(row.id, change.error());
            continue;
        }
        changes.push_back(std::move(*change));
    }

    LocalContinuityAppendOptions options;
    // Each run offers all of this device's rows again, so events the ledger already holds must be
    // skipped and not treated as new.
    options.skip_held_event_ids = true;
    options.begin_error_prefix = "Unable to begin project continuity materialization: ";
    options.commit_error_prefix = "Unable to commit project continuity events: ";
    const auto appended =
        TRY(append_local_continuity_events(db, {data_keys, signing_keys}, stream_id, changes, options, clock));
    // Counts what was appended, not what was offered; a run with no changed project gives 0.
    return static_cast<std::int64_t>(appended.size());
}

Status import_project_continuity_events(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> events,
                                        const CapturedAccountAuthority& authority) {
    TRY(ensure_account_authority_unchanged(db, authority));
    for (const auto& event : events) {
        if (event.payload.domain != "projects") continue;
        TRY(parse_account_authority_ref(event.origin.account_ref));
        // A signed-out authority is refused here as well, but only once a project event turns up.
        // Events applied earlier in the loop are undone only if the caller rolls back its
        // transaction.
        if (!authority.authority || event.origin.account_ref != authority.authority->active_account_ref)
            return fail("account_authority_denied: request belongs to another account");
        // An event that lost to another of the same revision would overwrite the winner's project.
        if (!TRY(is_continuity_entity_winner(db, event.origin.account_ref, event))) continue;
        TRY(apply_continuity_project_event(db, event));
    }
    // Checked again because the account could have changed while events were being applied; the
    // error lets the caller abandon its transaction.
    return ensure_account_authority_unchanged(db, authority);
}

// The projects' part of an accepted push; a push without project events still
// has the authority checked.
Status import_project_continuity_events(const PushedEventBatch& batch) {
    return import_project_continuity_events(batch.db, batch.events, batch.authority);
}

// The credential store is opened on each run, not when the materialiser is made. The authority
// passed in is ignored: the export needs a captured one, which is taken fresh from the database.
// The number of events is dropped and only failure is passed on.
ContinuityMaterialiser projects_materialiser() {
    return [](WorkspaceDatabase& db, const AccountAuthority&) -> Status {
        const auto credentials = platform::credential_store();
        ContinuityDataKeyStore data_keys(credentials, true);
        InstallationSigningKeyStore signing_keys(*credentials);
        TRY(materialize_project_continuity_events(db, data_keys, signing_keys, TRY(capture_account_authority(db))));
        return {};
    };
}

}  // namespace orvel
