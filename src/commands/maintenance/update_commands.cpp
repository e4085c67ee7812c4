#include "commands/maintenance/update_commands.h"

#include "maintenance/update_installation.h"
#include "ombrel/doorbell/doorbell_session_provider.h"

namespace orvel {
namespace {

UpdateSession account_update_session() {
    return {[] { return read_account_session_bearer_token(); },
            [](std::string_view stale) { return refresh_account_session_bearer_token(stale); }};
}

}  // namespace

Result<CommandValue> check_update_manifest_command(const CommandContext&, DecodedParameters& parameters) {
    const auto url = parameters.value(0).get<std::string>();
    return CommandValue(TRY(check_update_manifest(standard_update_transport(), account_update_session(), url)));
}

Result<CommandValue> install_update_from_manifest_command(const CommandContext&, DecodedParameters& parameters) {
    const auto url = parameters.value(0).get<std::string>();
    return CommandValue(TRY(install_update_from_manifest(standard_update_transport(), account_update_session(),
                                                         standard_update_launch(), url)));
}

}  // namespace orvel
