#include "commands/maintenance/start_fresh_command.h"

#include "maintenance/start_fresh_reset.h"
#include "ombrel/pairing/setup_code_cache.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Result<CommandValue> start_fresh_app_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& input = parameters.record<StartFreshAppInput>(0);
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    StartFreshServices services;
    services.ensure_sync_defaults = [](db::Connection& connection) { return ensure_ombrel_sync_defaults(connection); };
    services.clear_pairing_setup_code_cache = [] { return clear_pairing_setup_code_cache(); };
    const auto receipt = TRY(start_fresh_app(db, root, input, services));
    TRY(write_workspace_snapshot(root, TRY(read_workspace_snapshot(db, root))));
    return CommandValue::json_text(StartFreshReceipt_serialize(receipt, false));
}

}  // namespace orvel
