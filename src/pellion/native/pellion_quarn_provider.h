#pragma once
// Quarn's connected provider as the Pellion host sees it: the model a
// direct-provider turn uses and the "provider" entry of its runtime list.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "pellion/native/pellion_native_turn.h"
#include "pellion/pellion_host_views.h"
#include "providers/provider_model_option.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/store/quarn_provider_state.h"

namespace orvel::quarn {

// The selected model, except "gpt-5.6-luna" for an OpenAI or Codex OAuth
// connection still on the stock "openai/gpt-4.1-mini".
std::string default_pellion_provider_model(const QuarnProviderState& state);

// The model check refusing a requested id: its message names the model and what to
// do, so a turn shows it as it is.
struct PellionModelRefusal {
    std::string text;
};

// A requested id not blank must be offered (no custom ids); else the default model.
std::expected<std::string, PellionModelRefusal> choose_pellion_provider_model(
    const QuarnProviderState& state, const std::vector<ProviderModelOption>& models,
    const std::optional<std::string>& requested);

struct PellionProviderModel {
    QuarnProviderState state;
    std::string model_id;
};

// The model a direct-provider turn runs on. The outer error is the frame's or the
// provider state's; the inner one the model check's, which the turn shows as it is.
Result<std::expected<PellionProviderModel, PellionModelRefusal>> resolve_pellion_provider_model(
    const QuarnRuntimeContext& context, const std::optional<std::string>& requested);

Result<PellionRuntimeOption> read_pellion_provider_runtime_option(const QuarnRuntimeContext& context);

// The direct-provider turn's provider: the model as resolved above, then the live
// check through the context's credential store. A credential that fails the check
// comes back refused, with its auth kind, so the turn can say what to fix; a
// requested model the check refuses comes back declined with the check's message.
Result<PellionNativeProvider> resolve_pellion_direct_provider(const QuarnRuntimeContext& context,
                                                              const std::optional<std::string>& requested);

}  // namespace orvel::quarn
