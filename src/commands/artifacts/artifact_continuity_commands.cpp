/*
 * Changes artifact records through the continuity bridge and wakes the phone for changes that were
 * queued. Each command decodes and checks its input before the workspace or the account lock is
 * touched, then passes a body to one shared prologue that opens the database, reads the authority
 * and supplies the key stores. Writes and tombstones each come in two commands that do the same
 * work and differ only in how the answer is encoded. Conflict resolution has a single command,
 * which includes the receipt.
 */
#include "commands/artifacts/artifact_continuity_commands.h"

#include <functional>
#include <string>

#include "account/account_authority.h"
#include "artifacts/artifact_command_inputs.h"
#include "artifacts/artifact_result_forms.h"
#include "commands/command_parameters.h"
#include "core/text.h"
#include "ombrel/bridges/artifacts_continuity_commands.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_key_store.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

using ArtifactBody = std::function<Result<ArtifactContinuityWrite>(
    const std::filesystem::path& root, WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
    const AccountAuthority& authority)>;

// Sign-in, sign-out and account switches wait until the change is stored and
// queued, so neither ever happens under another account.
Result<ArtifactContinuityWrite> run_with_account_authority(const ArtifactBody& body) {
    // The set-up's own answer is not needed, only what it prepares.
    (void)initialize_workspace(TRY(resolve_workspace_root()));
    const auto root = TRY(resolve_workspace_root());
    // Taken before the database is opened and the authority read, so the account cannot change
    // between that reading and the body's write. Locals are destroyed in reverse order, so the
    // database handle closes before the lock is released.
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    InstallationSigningKeyStore signing_keys(*platform::credential_store());
    // A failed body returns here, before the doorbell step, so the phone is not woken for a change
    // that was not made.
    auto written = TRY(body(root, db, {data_keys, signing_keys}, *authority));
    // The phone is told once the change is committed; a delivered replay has nothing new.
    if (written.sync && written.sync->status == "queued") spawn_outbox_doorbell_sync(written.sync->event_id);
    // The receipt goes back whatever its status; the status decides only whether the doorbell
    // rings.
    return written;
}

Result<artifacts::ArtifactWriteRequest> write_request(const CommandContext& context, DecodedParameters& parameters) {
    auto request = artifacts::ArtifactWriteRequest_deserialize_value(parameters.value(0));
    // The error names the command and the parameter, so a malformed request is told apart from a
    // write that failed.
    if (!request) return fail(invalid_args_text(context.command, "request", request.error()));
    return request;
}

Result<ArtifactContinuityWrite> run_write(const CommandContext& context, DecodedParameters& parameters) {
    auto request = TRY(write_request(context, parameters));
    return run_with_account_authority([&](const std::filesystem::path& root, WorkspaceDatabase& db,
                                          LocalContinuityAppendKeys keys, const AccountAuthority& authority) {
        // The request can be moved out because the prologue calls its body at most once. A retry
        // added there would hand over an emptied request.
        return write_artifact_record_with_continuity(root, db, keys, authority, std::move(request));
    });
}

Result<ArtifactContinuityWrite> tombstone(const CommandContext& context, DecodedParameters& parameters) {
    const auto artifact_id = parameters.value(0).get<std::string>();
    // Read as signed so that a negative number can still be recognised and quoted: -1 is refused
    // with "invalid value: integer `-1`, expected an unsigned integer". Read as unsigned, it would
    // turn into a huge revision.
    const auto expected = parameters.value(1).get<std::int64_t>();
    // Revisions count up from 0; a negative one would only record a spurious conflict.
    if (expected < 0)
        return fail(invalid_args_text(context.command, "expectedRevision",
                                      "invalid value: integer `" + std::to_string(expected) +
                                          "`, expected an unsigned integer"));
    // The refusal above comes before this call, so a bad revision neither waits for the account
    // lock nor opens the database.
    return run_with_account_authority([&](const std::filesystem::path& root, WorkspaceDatabase& db,
                                          LocalContinuityAppendKeys keys, const AccountAuthority& authority) {
        return tombstone_artifact_with_continuity(root, db, keys, authority, artifact_id, expected);
    });
}

// Leaves the receipt out of the answer only. The change has passed through the same prologue and
// bridge call, so any queueing and doorbell has happened just as for the commands that report it.
CommandValue outcome_only(const ArtifactContinuityWrite& written) {
    return CommandValue::json_text(artifacts::ArtifactWriteOutcome_write_json(written.write));
}

// The receipt is optional, and its absence is passed on to the writer as it is.
CommandValue with_sync(const ArtifactContinuityWrite& written) {
    return CommandValue::json_text(artifacts::ArtifactSyncedWriteOutcome_write_json(written.write, written.sync));
}

}  // namespace

Result<CommandValue> write_artifact_record_command(const CommandContext& context, DecodedParameters& parameters) {
    return outcome_only(TRY(run_write(context, parameters)));
}

Result<CommandValue> mutate_artifact_record_command(const CommandContext& context, DecodedParameters& parameters) {
    return with_sync(TRY(run_write(context, parameters)));
}

Result<CommandValue> tombstone_artifact_record_command(const CommandContext& context, DecodedParameters& parameters) {
    return outcome_only(TRY(tombstone(context, parameters)));
}

Result<CommandValue> tombstone_artifact_and_queue_command(const CommandContext& context,
                                                          DecodedParameters& parameters) {
    return with_sync(TRY(tombstone(context, parameters)));
}

Result<CommandValue> resolve_artifact_conflict_command(const CommandContext& context, DecodedParameters& parameters) {
    auto input = artifacts::ArtifactConflictResolutionInput_deserialize_value(parameters.value(0));
    if (!input) return fail(invalid_args_text(context.command, "input", input.error()));
    // Trimmed before the gate, so surrounding white space does not become part of the id the
    // bridge receives.
    input->conflict_id = std::string(trim_unicode_whitespace(input->conflict_id));
    // The input lives in this function and is used by reference, which holds because the prologue
    // runs the body before returning.
    return with_sync(TRY(run_with_account_authority([&](const std::filesystem::path& root, WorkspaceDatabase& db,
                                                        LocalContinuityAppendKeys keys,
                                                        const AccountAuthority& authority) {
        return resolve_artifact_conflict_with_continuity(root, db, keys, authority, *input);
    })));
}

}  // namespace orvel
