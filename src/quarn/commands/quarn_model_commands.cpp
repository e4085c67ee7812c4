#include "quarn/commands/quarn_model_commands.h"

#include "quarn/commands/quarn_command_frame.h"
#include "quarn/model_catalog/quarn_model_catalog.h"

namespace orvel::quarn {

Result<std::vector<ProviderModelOption>> build_quarn_model_options(QuarnStore& store) {
    const auto state = TRY(load_quarn_provider_state(store));
    if (!is_usable_quarn_provider_state(state)) return std::vector<ProviderModelOption>();
    auto cached = TRY(read_cached_quarn_models(store.connection, store.owner_account_ref, state.provider, state.method));
    return merge_quarn_model_catalog(state.provider, state.method, cached);
}

Result<std::vector<ProviderModelOption>> list_quarn_models(const QuarnRuntimeContext& context) {
    return run_under_quarn_authority(
        context, [](QuarnStore& store, const AccountAuthority&) { return build_quarn_model_options(store); });
}

}  // namespace orvel::quarn
