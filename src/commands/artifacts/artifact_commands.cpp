#include "commands/artifacts/artifact_commands.h"

#include <string>

#include "artifacts/artifact_blob_manifests.h"
#include "artifacts/artifact_conflicts.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_workspace_files.h"
#include "artifacts/artifact_writes.h"
#include "commands/artifacts/artifact_command_gates.h"
#include "commands/blocking_operation.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/bridges/artifacts_continuity_outbox.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "platform/credential_store.h"

namespace orvel {

namespace {

using artifacts::ArtifactStore;

}  // namespace

Result<CommandValue> read_artifact_record_command(const CommandContext&, DecodedParameters& parameters) {
    const auto artifact_id = trimmed_artifact_argument(parameters.value(0));
    return run_with_held_artifact_lock(
        [&](const std::filesystem::path& root, WorkspaceDatabase&,
            const AccountAuthority& authority) -> Result<CommandValue> {
            auto store = TRY(artifacts::open_artifact_store(root));
            const auto record = TRY(artifacts::load_artifact_record(store, artifact_id, authority.active_account_ref));
            return CommandValue::json_text(record ? artifacts::ArtifactRecord_write_json(*record) : "null");
        });
}

Result<CommandValue> read_artifact_snapshot_command(const CommandContext&, DecodedParameters&) {
    return run_with_held_artifact_lock(
        [](const std::filesystem::path& root, WorkspaceDatabase& db,
           const AccountAuthority& authority) -> Result<CommandValue> {
            const auto& owner = authority.active_account_ref;
            auto store = TRY(artifacts::open_artifact_store(root));
            artifacts::ArtifactSnapshot snapshot;
            snapshot.records = TRY(artifacts::list_artifact_records(store, true, owner));
            snapshot.conflicts = TRY(artifacts::list_artifact_conflicts(store, owner));
            snapshot.blobs = TRY(artifacts::list_artifact_blob_manifests(store, owner));
            ContinuityDataKeyStore data_keys(platform::credential_store());
            snapshot.outbox = TRY(read_artifact_outbox_receipts(db, data_keys, authority));
            return CommandValue::json_text(artifacts::ArtifactSnapshot_write_json(snapshot));
        });
}

Result<CommandValue> read_artifact_workspace_file_command(const CommandContext& context,
                                                          DecodedParameters& parameters) {
    const auto relative_path = parameters.value(0).get<std::string>();
    return run_on_blocking_pool(context, "Unable to read workspace file: ", [relative_path]() {
        return run_with_held_artifact_lock(
            [&](const std::filesystem::path& root, WorkspaceDatabase&,
                const AccountAuthority& authority) -> Result<CommandValue> {
                // Opened for its schema and blob root, as every artifact command does.
                auto store = TRY(artifacts::open_artifact_store(root));
                const auto scope =
                    TRY(artifacts::prepare_artifact_workspace_scope(root, authority.active_account_ref, false));
                const auto bytes = TRY(artifacts::read_artifact_workspace_bytes(
                    scope, trim_unicode_whitespace(relative_path)));
                return CommandValue::json_text(
                    artifacts::ArtifactWorkspaceFile_write_json(relative_path, bytes, sha256_hex(bytes)));
            });
    });
}

Result<CommandValue> write_artifact_workspace_file_command(const CommandContext& context,
                                                           DecodedParameters& parameters) {
    const auto relative_path = parameters.value(0).get<std::string>();
    auto bytes = artifact_bytes_argument(parameters.value(1));
    std::optional<std::string> expected_hash;
    if (!parameters.value(2).is_null()) expected_hash = parameters.value(2).get<std::string>();
    return run_on_blocking_pool(
        context, "Unable to write workspace file: ",
        [relative_path, bytes = std::move(bytes), expected_hash]() {
            return run_with_held_artifact_lock(
                [&](const std::filesystem::path& root, WorkspaceDatabase&,
                    const AccountAuthority& authority) -> Result<CommandValue> {
                    auto store = TRY(artifacts::open_artifact_store(root));
                    const auto scope =
                        TRY(artifacts::prepare_artifact_workspace_scope(root, authority.active_account_ref, true));
                    auto hash = TRY(artifacts::write_artifact_workspace_bytes(
                        scope, trim_unicode_whitespace(relative_path), bytes, expected_hash));
                    return CommandValue(nlohmann::json(std::move(hash)));
                });
        });
}

}  // namespace orvel
