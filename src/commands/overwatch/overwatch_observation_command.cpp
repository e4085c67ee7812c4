#include "commands/overwatch/overwatch_observation_command.h"

#include <chrono>

#include "account/account_authority.h"
#include "native_lanes/native_lane_settings.h"
#include "native_lanes/native_lane_targets.h"
#include "native_lanes/overwatch_observation.h"
#include "overwatch/overwatch_schema.h"
#include "overwatch/overwatch_work_events.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "quarn/provider/provider_chat_client.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace overwatch_observation_command {

constexpr std::string_view kNoValidObservation =
    "Overwatch could not obtain a valid observation from its configured provider. Check Settings and try again.";

struct PreparedObservation {
    AccountAuthority authority;
    WorkSnapshot snapshot;
    LaneExecutionTarget target;
};

// Everything up to the provider call, under the authority lock.
Result<PreparedObservation> prepare(const std::filesystem::path& root, std::string_view work_id) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    auto prepared = [&]() -> Result<PreparedObservation> {
        TRY(init_native_lane_settings_schema(db));
        TRY(migrate_overwatch_schema(db));
        auto snapshot = TRY(read_work_snapshot(db, authority->active_account_ref, work_id));
        // The Quarn runtime's store: OAuth tokens are kept in the OS credential store.
        OsProviderCredentialStore credentials(root);
        auto target = TRY(resolve_overwatch_execution_target(db, authority->active_account_ref, credentials));
        return PreparedObservation{*authority, std::move(snapshot), std::move(target)};
    }();
    TRY(require_unchanged_account_authority(db, *authority));
    return prepared;
}

}  // namespace overwatch_observation_command

Result<CommandValue> run_overwatch_observation_command(const CommandContext&, DecodedParameters& parameters) {
    const auto work_id = parameters.value(0).get<std::string>();
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    const auto prepared = TRY(overwatch_observation_command::prepare(root, work_id));

    // The lock is not held while the model answers: a sign-in or sign-out would
    // otherwise wait for the whole provider call. The authority is checked again
    // after it, so an answer never outlives the account it was asked for.
    const quarn::ProviderCallControl control{
        .is_cancelled = {}, .deadline = std::chrono::steady_clock::now() + prepared.target.client.timeout};
    const auto reply = quarn::request_provider_chat_completion(
        prepared.target.client, build_overwatch_observation_request(prepared.target.model, prepared.snapshot), control);
    std::optional<OverwatchObservation> observation;
    if (reply) observation = parse_overwatch_observation(reply->text);

    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    TRY(require_unchanged_account_authority(db, prepared.authority));
    if (!observation) return fail(overwatch_observation_command::kNoValidObservation);
    return CommandValue(OverwatchObservation_to_json(*observation));
}

}  // namespace orvel
