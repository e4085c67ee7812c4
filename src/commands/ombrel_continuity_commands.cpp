/*
 * Resets one continuity stream for the signed-in account, holding the authority lock from before
 * the account is read until the receipt is encoded.
 */
#include "commands/ombrel_continuity_commands.h"

#include "commands/command_parameters.h"
#include "core/json.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/ledger/continuity_baseline_reset.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<CommandValue> reset_ombrel_continuity_stream_baseline_command(const CommandContext&,
                                                                     DecodedParameters& parameters) {
    const auto& value = parameters.value(0);
    // Both keys must be present, since a lookup on constant JSON does not handle a missing one.
    const ResetOmbrelContinuityStreamBaselineInput input{value["streamId"].get<std::string>(),
                                                         value["confirm"].get<std::string>()};
    const auto root = TRY(resolve_workspace_root());
    TRY(initialize_workspace(root));
    auto db = TRY(open_workspace_db(root));
    // Sign-in, sign-out and account switches wait until the stream is reset.
    auto guard = TRY(lock_account_authority_transition());
    // Read under the lock, so the reset and the check after it refer to the same account.
    const auto captured = TRY(require_account_authority(db));
    ContinuityDataKeyStore data_keys(platform::credential_store());
    const auto receipt = TRY(reset_continuity_stream_baseline(db, data_keys, input, captured, system_clock()));
    // If the authority differs from the captured one, the caller gets an error instead of the
    // receipt.
    TRY(require_unchanged_account_authority(db, captured));
    return CommandValue(TRY(parse_json_strict_ordered(ContinuityBaselineResetReceipt_to_json_string(receipt))));
}

}  // namespace orvel
