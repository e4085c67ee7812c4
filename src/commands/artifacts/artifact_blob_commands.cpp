/*
 * Takes in artifact content as a manifest, then chunks, then a finalize step, in two families of
 * commands. The blob commands run with a captured owner. The file import commands run under the
 * held artifact lock with the database and the full authority: begin hands out a scope, the later
 * calls send it back, and commit writes the record once the blob passes its check. Each command
 * reads its arguments first and then moves them into work for the blocking pool, which opens its
 * own store.
 */
#include "commands/artifacts/artifact_blob_commands.h"

#include <string>

#include "artifacts/artifact_blob_chunks.h"
#include "artifacts/artifact_blob_manifests.h"
#include "artifacts/artifact_command_inputs.h"
#include "artifacts/artifact_file_imports.h"
#include "artifacts/artifact_import_scope.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"
#include "commands/artifacts/artifact_command_gates.h"
#include "commands/blocking_operation.h"
#include "core/text.h"
#include "ombrel/bridges/artifacts_continuity_commands.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_key_store.h"
#include "platform/credential_store.h"

namespace orvel {

namespace {

namespace art = artifacts;

// Arguments the table leaves to their owner are read here, before any work,
// and refused in the dispatcher's words.
template <class T, class Read>
Result<T> read_argument(const CommandContext& context, std::string_view key, const nlohmann::json& value, Read read) {
    // `T` is named by the caller and `read` is deduced. A failed read is reported with the command
    // and argument name, and as callers wrap this in TRY, no work is queued for it.
    auto read_value = read(value);
    if (!read_value) return fail(invalid_args_text(context.command, key, read_value.error()));
    return std::move(*read_value);
}

// The key must match the parameter's name on the wire, since it is what the refusal text shows.
Result<BlobManifest> manifest_argument(const CommandContext& context, const nlohmann::json& value) {
    return read_argument<BlobManifest>(context, "manifest", value, BlobManifest_deserialize_value);
}

Result<art::ArtifactImportAuthorityContract> scope_argument(const CommandContext& context,
                                                            const nlohmann::json& value) {
    return read_argument<art::ArtifactImportAuthorityContract>(context, "scope", value,
                                                               art::ArtifactImportAuthorityContract_deserialize_value);
}

// The command name is copied into the prefix string, giving the command followed by " worker
// failed: ", so each command's worker failures can be told apart.
Result<CommandValue> on_blocking_pool(const CommandContext& context, std::function<Result<CommandValue>()> work) {
    return run_on_blocking_pool(context, std::string(context.command) + " worker failed: ", std::move(work));
}

// Carries no details of the blob; both finalize commands send it after their finalize call
// succeeded, and a failure leaves through TRY before it.
CommandValue verified() { return CommandValue::json_text(R"({"verified":true})"); }

}  // namespace

// The manifest is decoded on the calling side, so a malformed one is refused before the pool or
// the store is involved. The closure owns the manifest and the inner callback only refers to it,
// so the callback must not outlive the closure.
Result<CommandValue> accept_artifact_blob_manifest_command(const CommandContext& context,
                                                           DecodedParameters& parameters) {
    auto manifest = TRY(manifest_argument(context, parameters.value(0)));
    return on_blocking_pool(context, [manifest = std::move(manifest)] {
        return run_with_captured_artifact_authority(
            [&](const std::filesystem::path& root, const std::string& owner) -> Result<CommandValue> {
                auto store = TRY(art::open_artifact_store(root));
                // The owner comes from the gate, not from the arguments, so the page cannot choose
                // the account a manifest is stored under.
                const auto status = TRY(art::store_artifact_blob_manifest(store, manifest, owner));
                return CommandValue::json_text(art::ArtifactBlobStatus_write_json(status));
            });
    });
}

// Works on its own copies of the id, index and bytes, so nothing in the pool reads `parameters`.
// The reply is the blob's status after this chunk, in the same form the manifest command answers.
Result<CommandValue> put_artifact_blob_chunk_command(const CommandContext& context, DecodedParameters& parameters) {
    auto blob_id = trimmed_artifact_argument(parameters.value(0));
    const auto index = parameters.value(1).get<std::uint64_t>();
    auto bytes = artifact_bytes_argument(parameters.value(2));
    return on_blocking_pool(context, [blob_id = std::move(blob_id), index, bytes = std::move(bytes)] {
        return run_with_captured_artifact_authority(
            [&](const std::filesystem::path& root, const std::string& owner) -> Result<CommandValue> {
                auto store = TRY(art::open_artifact_store(root));
                const auto status = TRY(art::store_artifact_blob_chunk(store, blob_id, index, bytes, owner));
                return CommandValue::json_text(art::ArtifactBlobStatus_write_json(status));
            });
    });
}

// Names the blob by its trimmed id and passes the captured owner along, as the chunk command does,
// so all steps for one blob have to run under the same account.
Result<CommandValue> finalize_artifact_blob_command(const CommandContext& context, DecodedParameters& parameters) {
    auto blob_id = trimmed_artifact_argument(parameters.value(0));
    return on_blocking_pool(context, [blob_id = std::move(blob_id)] {
        return run_with_captured_artifact_authority(
            [&](const std::filesystem::path& root, const std::string& owner) -> Result<CommandValue> {
                auto store = TRY(art::open_artifact_store(root));
                TRY(art::finalize_artifact_blob_content(store, blob_id, owner));
                return verified();
            });
    });
}

// Starts an import by storing the manifest and looking up a record that may already exist under
// the artifact id. The reply combines the scope for the later calls, the blob's status and that
// record.
Result<CommandValue> begin_artifact_file_import_command(const CommandContext& context,
                                                        DecodedParameters& parameters) {
    auto manifest = TRY(manifest_argument(context, parameters.value(0)));
    auto artifact_id = parameters.value(1).get<std::string>();
    return on_blocking_pool(context, [manifest = std::move(manifest), artifact_id = std::move(artifact_id)] {
        return run_with_held_artifact_lock([&](const std::filesystem::path& root, WorkspaceDatabase&,
                                               const AccountAuthority& authority) -> Result<CommandValue> {
            // Trimmed first, so an id that is refused ends the call before the store is opened or
            // the manifest stored. The trimmed form is used for both the lookup and the scope.
            auto trimmed_id = TRY(art::trimmed_import_artifact_id(artifact_id));
            const auto& owner = authority.active_account_ref;
            auto store = TRY(art::open_artifact_store(root));
            // Stored before the record lookup, so an error from the lookup is returned after this
            // call has already succeeded.
            const auto resume = TRY(art::store_artifact_blob_manifest(store, manifest, owner));
            const auto existing = TRY(art::load_artifact_record(store, trimmed_id, owner));
            // The scope ties the import to the account, its authority revision, the blob and the
            // artifact id as they stand under the lock. The id is moved from here, so it must not
            // be used after this line.
            const art::ArtifactImportAuthorityContract scope{owner, authority.authority_revision, manifest.blob_id,
                                                              std::move(trimmed_id)};
            return CommandValue::json_text(art::ArtifactFileImportStart_write_json(scope, resume, existing));
        });
    });
}

// The lock is taken per call and not across the import, so the authority can change between two
// chunks; that is why the scope is checked again in each later step.
Result<CommandValue> put_artifact_file_import_chunk_command(const CommandContext& context,
                                                            DecodedParameters& parameters) {
    auto scope = TRY(scope_argument(context, parameters.value(0)));
    const auto index = parameters.value(1).get<std::uint64_t>();
    auto bytes = artifact_bytes_argument(parameters.value(2));
    return on_blocking_pool(context, [scope = std::move(scope), index, bytes = std::move(bytes)] {
        return run_with_held_artifact_lock([&](const std::filesystem::path& root, WorkspaceDatabase&,
                                               const AccountAuthority& authority) -> Result<CommandValue> {
            // Must stay ahead of opening the store, so a scope that fails the check leads to no
            // write.
            TRY(art::check_import_scope_authority(scope, authority.active_account_ref, authority.authority_revision));
            auto store = TRY(art::open_artifact_store(root));
            // The blob id comes from the scope and the owner from the current authority, so the
            // chunk call takes no separate id argument.
            const auto status =
                TRY(art::store_artifact_blob_chunk(store, scope.blob_id, index, bytes, authority.active_account_ref));
            return CommandValue::json_text(art::ArtifactBlobStatus_write_json(status));
        });
    });
}

// Does the scope check of the chunk step and then finalizes the blob the scope names. It writes no
// artifact record; that is left to the commit.
Result<CommandValue> finalize_artifact_file_import_command(const CommandContext& context,
                                                           DecodedParameters& parameters) {
    auto scope = TRY(scope_argument(context, parameters.value(0)));
    return on_blocking_pool(context, [scope = std::move(scope)] {
        return run_with_held_artifact_lock([&](const std::filesystem::path& root, WorkspaceDatabase&,
                                               const AccountAuthority& authority) -> Result<CommandValue> {
            TRY(art::check_import_scope_authority(scope, authority.active_account_ref, authority.authority_revision));
            auto store = TRY(art::open_artifact_store(root));
            TRY(art::finalize_artifact_blob_content(store, scope.blob_id, authority.active_account_ref));
            return verified();
        });
    });
}

Result<CommandValue> commit_artifact_file_import_command(const CommandContext& context,
                                                         DecodedParameters& parameters) {
    // The scope is read first: with both arguments bad, its error is the one reported.
    auto scope = TRY(scope_argument(context, parameters.value(0)));
    auto request = TRY(read_argument<art::ArtifactWriteRequest>(context, "request", parameters.value(1),
                                                                art::ArtifactWriteRequest_deserialize_value));
    // `mutable` lets the request be moved out of the closure at the write; captured values are
    // otherwise const and could not be moved from. The work can therefore run once only.
    return on_blocking_pool(context, [scope = std::move(scope), request = std::move(request)]() mutable {
        return run_with_held_artifact_lock(
            [&](const std::filesystem::path& root, WorkspaceDatabase& db,
                const AccountAuthority& authority) -> Result<CommandValue> {
                TRY(art::check_import_scope_authority(scope, authority.active_account_ref,
                                                      authority.authority_revision));
                // Reads `request.record`, so it has to come before the request is moved into the
                // write below.
                TRY(art::check_import_record_matches_scope(scope, request.record));
                {
                    // The block closes this store before the write, which gets the workspace root
                    // rather than a store handle.
                    auto store = TRY(art::open_artifact_store(root));
                    TRY(art::require_verified_import_blob(store, authority.active_account_ref, scope.blob_id));
                }
                // Both key stores are locals that the write borrows for the length of the call.
                ContinuityDataKeyStore data_keys(platform::credential_store(), true);
                InstallationSigningKeyStore signing_keys(*platform::credential_store());
                auto written = TRY(write_artifact_record_with_continuity(root, db, {data_keys, signing_keys}, authority,
                                                                         std::move(request)));
                // The phone is told once the change is committed; a delivered replay has nothing new.
                if (written.sync && written.sync->status == "queued") spawn_outbox_doorbell_sync(written.sync->event_id);
                return CommandValue::json_text(
                    art::ArtifactSyncedWriteOutcome_write_json(written.write, written.sync));
            },
            false);
    });
}

}  // namespace orvel
