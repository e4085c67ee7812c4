/*
 * Saves one project and answers with a fresh workspace snapshot. The steps share one database
 * handle and depend on their order: the workspace is initialized before its database is opened,
 * and the account authority is read under the transition guard before the input is cleaned with
 * that account and the device id.
 */
#include "commands/agents/project_commands.h"

#include "account/account_authority.h"
#include "agents/project_saving.h"
#include "commands/snapshot_value.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

Result<WorkspaceSnapshot> save_project(const ProjectInput& input) {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    // Held to the end, so no sign-in change comes between the owner read and the final check.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    const auto identity = TRY(ensure_installation_identity(db, true, *platform::credential_store()));
    const auto project =
        TRY(clean_project_input(input, authority.active_account_ref, identity.device_id, now_rfc3339_utc()));
    TRY(write_project_with_receipt(db, project));
    // Runs after the write, so a mismatch turns the call into an error and no snapshot is read or
    // written for it.
    TRY(require_unchanged_account_authority(db, authority));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace

Result<CommandValue> save_project_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(save_project(parameters.record<ProjectInput>(0)));
}

}  // namespace orvel
