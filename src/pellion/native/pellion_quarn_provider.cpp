#include "pellion/native/pellion_quarn_provider.h"

#include "core/text.h"
#include "pellion/native/pellion_native_provider.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_model_commands.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/provider/provider_credentials.h"

namespace orvel::quarn {

namespace {

constexpr std::string_view kQuarnPellionNeedsProvider =
    "Pellion needs a connected AI provider. Open Settings to connect and verify one.";

ProviderState quarn_provider_state_for_live_check(const QuarnProviderState& state) {
    ProviderState out;
    out.configured = state.configured;
    out.provider = state.provider;
    out.method = state.method;
    out.credential_ref = state.credential_ref;
    out.status = state.status;
    out.assistant_available = state.assistant_available;
    return out;
}

}  // namespace

std::string default_pellion_provider_model(const QuarnProviderState& state) {
    const auto lowered = lower_ascii(state.provider);
    if (state.method == "oauth" &&
        (lowered.find("openai") != std::string::npos || lowered.find("codex") != std::string::npos) &&
        lower_ascii(state.model) == "openai/gpt-4.1-mini")
        return "gpt-5.6-luna";
    return state.model;
}

std::expected<std::string, PellionModelRefusal> choose_pellion_provider_model(
    const QuarnProviderState& state, const std::vector<ProviderModelOption>& models,
    const std::optional<std::string>& requested) {
    const auto trimmed = requested ? trim_unicode_whitespace(*requested) : std::string_view();
    if (trimmed.empty()) return default_pellion_provider_model(state);
    if (auto checked = validate_quarn_model_choice(state.provider, state.method, models, trimmed, false); !checked)
        return std::unexpected(PellionModelRefusal{checked.error()});
    return std::string(trimmed);
}

Result<std::expected<PellionProviderModel, PellionModelRefusal>> resolve_pellion_provider_model(
    const QuarnRuntimeContext& context, const std::optional<std::string>& requested) {
    using Choice = std::expected<PellionProviderModel, PellionModelRefusal>;
    return run_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) -> Result<Choice> {
        auto state = TRY(load_quarn_provider_state(store));
        if (!is_usable_quarn_provider_state(state)) return fail(std::string(kQuarnPellionNeedsProvider));
        const auto models = TRY(build_quarn_model_options(store));
        auto model = choose_pellion_provider_model(state, models, requested);
        if (!model) return Choice(std::unexpect, std::move(model.error()));
        return Choice(PellionProviderModel{std::move(state), std::move(*model)});
    });
}

Result<PellionRuntimeOption> read_pellion_provider_runtime_option(const QuarnRuntimeContext& context) {
    return run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority&) -> Result<PellionRuntimeOption> {
            const auto state = TRY(load_quarn_provider_state(store));
            const auto models = TRY(build_quarn_model_options(store));
            const std::string model = default_pellion_provider_model(state);
            std::string model_label = model;
            for (const auto& option : models)
                if (option.model_id == model) {
                    model_label = option.label;
                    break;
                }
            bool ready = false;
            if (is_usable_quarn_provider_state(state) && context.credential_store)
                ready = require_verified_quarn_provider(quarn_provider_state_for_live_check(state), *context.credential_store)
                            .has_value();
            const std::string label =
                trim_unicode_whitespace(state.provider).empty() ? "Connected provider" : state.provider;

            PellionRuntimeOption option;
            option.id = "provider";
            option.label = label;
            option.installed = state.configured;
            option.signed_in = ready;
            option.execution_available = true;
            option.ready = ready;
            if (ready) {
                option.state = "ready";
                option.detail = "Pellion can run directly on " + state.provider + ".";
            } else if (state.method == "oauth" && state.configured) {
                option.state = "reconnect-required";
                option.detail =
                    "Pellion's connected provider OAuth session is no longer usable. Reconnect it in Settings and try "
                    "again. No API-key fallback was attempted.";
            } else {
                option.state = "not-configured";
                option.detail = std::string(kQuarnPellionNeedsProvider);
            }
            option.fix_command = "Open Settings > AI Provider and connect the provider again.";
            option.verify_command = "Return to Pellion and refresh runtime availability.";
            option.model_id = model;
            option.model_label = model_label;
            return option;
        });
}

Result<PellionNativeProvider> resolve_pellion_direct_provider(const QuarnRuntimeContext& context,
                                                              const std::optional<std::string>& requested) {
    auto chosen = TRY(resolve_pellion_provider_model(context, requested));
    if (!chosen) {
        PellionNativeProvider declined;
        declined.declined = std::move(chosen.error().text);
        return declined;
    }
    const auto& state = chosen->state;
    if (!context.credential_store) return fail(std::string(kQuarnPellionNeedsProvider));
    auto settings = require_verified_quarn_provider(quarn_provider_state_for_live_check(state), *context.credential_store);
    if (!settings) {
        PellionNativeProvider refused;
        refused.auth_kind = state.method;
        refused.refusal = settings.error();
        return refused;
    }
    return pellion_native_provider_for_settings(std::move(*settings), std::move(chosen->model_id));
}

}  // namespace orvel::quarn
