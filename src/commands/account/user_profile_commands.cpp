#include "commands/account/user_profile_commands.h"

#include "commands/command_input_records.h"
#include "user_profiles/active_profile_workspace.h"
#include "user_profiles/user_profile_commands.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<CommandValue> list_user_profiles_command(const CommandContext&, DecodedParameters&) {
    const auto app_data_dir = TRY(resolve_app_data_dir());
    return CommandValue::json_text(user_profile_views_json(TRY(list_user_profiles(app_data_dir))));
}

Result<CommandValue> add_user_profile_command(const CommandContext&, DecodedParameters&) {
    const auto app_data_dir = TRY(resolve_app_data_dir());
    return CommandValue::json_text(user_profile_activation_json(TRY(add_user_profile(app_data_dir))));
}

Result<CommandValue> switch_user_profile_command(const CommandContext&, DecodedParameters& parameters) {
    const auto app_data_dir = TRY(resolve_app_data_dir());
    const auto profile_id = parameters.value(0).get<std::string>();
    return CommandValue::json_text(user_profile_activation_json(TRY(switch_user_profile(app_data_dir, profile_id))));
}

Result<CommandValue> remove_user_profile_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& input = parameters.record<RemoveUserProfileInput>(0);
    const auto app_data_dir = TRY(resolve_app_data_dir());
    return CommandValue::json_text(user_profile_removal_json(TRY(
        remove_user_profile(app_data_dir, input.profile_id, input.confirm, read_active_user_profile_id()))));
}

}  // namespace orvel
