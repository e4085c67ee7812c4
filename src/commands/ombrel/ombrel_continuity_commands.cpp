/*
 * Runs two changes to the continuity ledger: resetting the baseline of one stream, and importing a
 * sync payload. Both resolve the root, initialize the workspace and then open the database before
 * they change anything. The reset is tied to one account, held steady by a lock and checked again
 * at the end. The import follows the change with a fresh snapshot, writes that to the workspace
 * and derives the reply from it.
 */
#include "commands/ombrel/ombrel_continuity_commands.h"

#include "commands/command_parameters.h"
#include "commands/ombrel/ombrel_command_support.h"
#include "core/json.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/ledger/continuity_baseline_reset.h"
#include "ombrel/ledger/continuity_sync_bookkeeping.h"
#include "ombrel/ledger/legacy_sync_import.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "ombrel/sync/ombrel_sync_export.h"
#include "ombrel/sync/ombrel_sync_readiness.h"
#include "ombrel/wire/sync_import_payload.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {


Result<CommandValue> reset_ombrel_continuity_stream_baseline_command(const CommandContext&,
                                                                     DecodedParameters& parameters) {
    const auto& input = parameters.record<ResetOmbrelContinuityStreamBaselineInput>(0);
    const auto root = TRY(resolve_workspace_root());
    TRY(initialize_workspace(root));
    auto db = TRY(open_workspace_db(root));
    // An early check whose result is dropped: a caller without account authority is refused here
    // without waiting for the transition lock.
    TRY(require_account_authority(db));
    // Sign-in, sign-out and account switches wait until the stream is reset.
    auto guard = TRY(lock_account_authority_transition());
    // Read again because the account may have changed while waiting for the lock. If account A
    // passed the first check and B was active once the lock was held, B is the one captured and
    // used for the reset.
    const auto captured = TRY(require_account_authority(db));
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    const auto receipt = TRY(reset_continuity_stream_baseline(db, data_keys, input, captured, system_clock()));
    // Runs after the reset has returned, so a refusal here withholds the receipt but does not
    // itself take the reset back.
    TRY(require_unchanged_account_authority(db, captured));
    return CommandValue(TRY(parse_json_strict_ordered(ContinuityBaselineResetReceipt_to_json_string(receipt))));
}

Result<CommandValue> import_ombrel_sync_payload_command(const CommandContext&, DecodedParameters& parameters) {
    const auto payload = OmbrelSyncImportPayload_deserialize(parameters.value(0));
    // The command name is written out because this handler leaves its context parameter unnamed.
    // It must be kept equal to the name the command goes by.
    if (!payload) return fail(invalid_args_text("import_ombrel_sync_payload", "payload", payload.error()));
    const auto root = TRY(resolve_workspace_root());
    TRY(initialize_workspace(root));
    auto db = TRY(open_workspace_db(root));
    TRY(import_ombrel_legacy_payload_locked(db, *payload, system_clock()));
    // Read after the import so the snapshot contains its effects. The file written next, the
    // summary and the reply's state all come from this one snapshot and therefore agree with each
    // other.
    const auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    const auto summary = TRY(ombrel_sync_summary(db, snapshot));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["state"] = to_ordered_json(snapshot);
    answer["summary"] = OmbrelSyncReadiness_to_json(summary);
    answer["redactionPolicy"] = std::string(ombrel_export_redaction_notice());
    return CommandValue(std::move(answer));
}

}  // namespace orvel
