#pragma once
// The models offered for Quarn's connected provider.
#include <vector>

#include "core/result.h"
#include "providers/provider_model_option.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/store/quarn_provider_state.h"

namespace orvel::quarn {

// Empty unless the provider state is dispatchable; else the built-in models of
// its auth mode merged with the account's cached ones.
Result<std::vector<ProviderModelOption>> build_quarn_model_options(QuarnStore& store);

Result<std::vector<ProviderModelOption>> list_quarn_models(const QuarnRuntimeContext& context);

}  // namespace orvel::quarn
