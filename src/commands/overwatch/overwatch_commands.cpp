/*
 * Serves the overwatch commands by decoding the argument and running the database work inside a
 * helper that supplies the signed-in account's database and authority. Records are stored and
 * looked up under that account's reference, which comes from the authority and not from the
 * caller.
 */
#include "commands/overwatch/overwatch_commands.h"

#include "commands/command_parameters.h"
#include "commands/signed_in_account_frame.h"
#include "overwatch/overwatch_observation_prompt.h"
#include "overwatch/overwatch_records.h"
#include "overwatch/overwatch_schema.h"
#include "overwatch/overwatch_work_events.h"

namespace orvel {

Result<CommandValue> append_overwatch_work_event_command(const CommandContext& context,
                                                         DecodedParameters& parameters) {
    const auto request = AppendWorkEventRequest_deserialize_value(parameters.value(0));
    // Handled without TRY so that the error can name the command and the argument that failed to
    // decode.
    if (!request) return fail(invalid_args_text(context.command, "request", request.error()));
    return for_signed_in_account(
        [&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
            // The front end only ever reports as a runtime observer.
            const WorkAuthority by{WorkAuthorityKind::runtime_observer,
                                   TRY(validate_overwatch_identifier("actorId", request->actor_id))};
            // The actor id has passed validation by now; an invalid one returns from the lambda
            // before anything is appended.
            const auto appended = TRY(append_work_event(db, authority.active_account_ref, *request, by));
            return CommandValue::json_text(AppendWorkEventResult_write_json(appended));
        });
}

Result<CommandValue> read_overwatch_work_snapshot_command(const CommandContext&, DecodedParameters& parameters) {
    const auto work_id = parameters.value(0).get<std::string>();
    // Uses the reading variant of the helper, as nothing is created or migrated here.
    return for_signed_in_account_reading(
        [&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
            const auto snapshot = TRY(read_work_snapshot(db, authority.active_account_ref, work_id));
            return CommandValue::json_text(WorkSnapshot_write_json(snapshot));
        });
}

Result<CommandValue> read_overwatch_observation_prompt_command(const CommandContext&, DecodedParameters& parameters) {
    const auto work_id = parameters.value(0).get<std::string>();
    return for_signed_in_account(
        [&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
            // The table and the schema are brought up to date before the snapshot is read, which
            // is why this command uses the same helper as the append and not the reading one.
            TRY(ensure_native_lane_settings_table(db));
            TRY(migrate_overwatch_schema(db));
            const auto snapshot = TRY(read_work_snapshot(db, authority.active_account_ref, work_id));
            // Wrapping the text in a JSON value makes the answer a quoted string and keeps the
            // prompt from being taken for JSON itself.
            return CommandValue(nlohmann::json(build_overwatch_observation_prompt(snapshot)));
        });
}

}  // namespace orvel
