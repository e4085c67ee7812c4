/*
 * Reads and updates the settings of the two native lanes for the signed-in account. Both handlers
 * do their work in a callback that receives the open database and the account authority, and both
 * prepare the settings schema before touching the rows. The update stores first and then builds
 * its snapshot, so the reply shows what was stored.
 */
#include "commands/native_lanes/native_lane_commands.h"

#include "commands/command_parameters.h"
#include "commands/signed_in_account_frame.h"
#include "native_lanes/native_lane_resolution.h"
#include "native_lanes/native_lane_settings.h"

namespace orvel {

Result<CommandValue> read_native_lanes_snapshot_command(const CommandContext&, DecodedParameters&) {
    return for_signed_in_account_reading([](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
        TRY(init_native_lane_settings_schema(db));
        nlohmann::ordered_json lanes;
        // Both lanes are read for the same account through the same connection. If either snapshot
        // fails the whole reply fails, so a caller does not receive one lane without the other.
        lanes["node"] = TRY(build_native_lane_snapshot(db, authority.active_account_ref, NativeLane::node));
        lanes["overwatch"] = TRY(build_native_lane_snapshot(db, authority.active_account_ref, NativeLane::overwatch));
        return CommandValue(std::move(lanes));
    });
}

Result<CommandValue> update_native_lane_settings_command(const CommandContext& context,
                                                         DecodedParameters& parameters) {
    const auto update = NativeLaneSettingsUpdate_deserialize_value(parameters.value(0));
    // The input is decoded outside the account frame, so a malformed update is refused before a
    // database is involved.
    if (!update) return fail(invalid_args_text(context.command, "input", update.error()));
    return for_signed_in_account([&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
        TRY(init_native_lane_settings_schema(db));
        // The row is written under the account the update began with; a later
        // authority change refuses the answer, not the row of that account.
        TRY(save_native_lane_settings(db, authority.active_account_ref, *update));
        // Built for the lane named in the update: saving the overwatch lane answers with the
        // overwatch snapshot alone, not the pair that the read command returns.
        auto snapshot = TRY(build_native_lane_snapshot(db, authority.active_account_ref, update->lane));
        TRY(require_unchanged_account_authority(db, authority));
        return CommandValue(std::move(snapshot));
    });
}

}  // namespace orvel
