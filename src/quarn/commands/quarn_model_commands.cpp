/*
 * Lists the models a user can choose; list_quarn_models opens the authority frame, while
 * build_quarn_model_options serves a caller that already has the store.
 */
#include "quarn/commands/quarn_model_commands.h"

#include "quarn/commands/quarn_command_frame.h"
#include "quarn/model_catalog/quarn_model_catalog.h"

namespace orvel::quarn {

Result<std::vector<ProviderModelOption>> build_quarn_model_options(QuarnStore& store) {
    return build_quarn_model_list(store);
}

Result<std::vector<ProviderModelOption>> list_quarn_models(const QuarnRuntimeContext& context) {
    return run_under_quarn_authority(
        context, [](QuarnStore& store, const AccountAuthority&) { return build_quarn_model_options(store); });
}

}  // namespace orvel::quarn
