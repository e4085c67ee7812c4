#include "commands/maintenance/wipe_everything_command.h"

#include "account/account_authority.h"
#include "account/account_session.h"
#include "maintenance/wipe_everything.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<CommandValue> wipe_everything_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& input = parameters.record<WipeEverythingInput>(0);
    if (input.confirm != "WIPE") return fail(std::string(kTypeWipeExactly));
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    WipeServices services;
    services.account_session_users = account_session_keyring_users_of_this_workspace();
    services.lock_account_changes = []() -> Result<std::shared_ptr<void>> {
        auto guard = TRY(lock_account_authority_transition());
        return std::shared_ptr<void>(std::make_shared<AccountAuthorityTransitionGuard>(std::move(guard)));
    };
    const auto receipt = TRY(wipe_everything(std::move(db), root, input, services));
    return CommandValue::json_text(WipeEverythingReceipt_serialize(receipt, false));
}

}  // namespace orvel
