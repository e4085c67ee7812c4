#include "pellion/native/pellion_native_provider.h"

#include "core/text.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_state.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/provider_credentials.h"
#include "quarn/store/quarn_provider_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace {

bool provider_is_connected(const ProviderState& state) {
    return state.configured && state.assistant_available &&
           (state.status == "verified" || state.status == "oauth_connected" || state.status == "legacy_verified");
}

// The model Quarn's catalog seats this connection on, what the provider reported included.
std::string seated_model_of(const std::filesystem::path& root, const AccountBoundProviderState& bound) {
    std::vector<ProviderModelOption> cached;
    if (auto db = open_workspace_db(root))
        if (auto read = quarn::read_cached_quarn_models(*db, bound.authority.active_account_ref, bound.state.provider,
                                                        bound.state.method))
            cached = std::move(*read);
    return quarn::choose_quarn_default_model(bound.state.provider, bound.state.method, cached);
}

std::string catalog_label_of(const std::filesystem::path& root, const AccountBoundProviderState& bound,
                             const std::string& model_id) {
    std::vector<ProviderModelOption> cached;
    if (auto db = open_workspace_db(root))
        if (auto read = quarn::read_cached_quarn_models(*db, bound.authority.active_account_ref, bound.state.provider,
                                                        bound.state.method))
            cached = std::move(*read);
    for (const auto& option : quarn::merge_quarn_model_catalog(bound.state.provider, bound.state.method, cached))
        if (option.model_id == model_id) return option.label;
    return model_id;
}

}  // namespace

PellionNativeProvider pellion_native_provider_for_settings(quarn::ProviderClientSettings settings, std::string model) {
    PellionNativeProvider provider;
    provider.auth_kind = settings.uses_oauth ? "oauth" : "api_key";
    provider.complete = [settings = std::move(settings), model = std::move(model)](
                            std::string_view system, std::string_view user,
                            const std::function<void(std::string_view)>& sink,
                            const std::function<bool()>& stopping) -> Result<PellionNativeProviderReply> {
        quarn::ProviderChatRequest request;
        request.model = model;
        request.messages.push_back({"system", {}, std::string(system), std::nullopt});
        request.messages.push_back({"user", {}, std::string(user), std::nullopt});
        // A fallback after a broken stream sends the whole answer again: the pieces
        // already shown stay, so only the rest of the whole text goes out.
        std::string shown;
        quarn::ProviderCallControl control;
        control.is_cancelled = stopping;
        auto reply = TRY(quarn::stream_provider_chat_completion(settings, request, [&](std::string_view piece) {
            shown.append(piece);
            sink(piece);
        }, control));
        PellionNativeProviderReply out;
        out.text = reply.reply.text.value_or("");
        out.streamed = reply.streamed && !reply.fell_back;
        if (reply.fell_back && !shown.empty() && out.text.starts_with(shown)) {
            if (out.text.size() > shown.size()) sink(std::string_view(out.text).substr(shown.size()));
        }
        return out;
    };
    return provider;
}

Result<PellionNativeProvider> resolve_pellion_native_provider(const std::filesystem::path& workspace_root,
                                                              const std::optional<std::string>& model_id) {
    auto bound = TRY(read_authorized_provider_state_at(workspace_root));
    const auto& state = bound.state;
    if (!provider_is_connected(state)) return fail(std::string(pellion_no_provider_text));
    std::string model;
    if (model_id && !trim_unicode_whitespace(*model_id).empty()) model = *model_id;
    else if (auto seated = seated_model_of(workspace_root, bound); !seated.empty()) model = std::move(seated);
    else return fail(std::string(pellion_no_provider_text));
    OsProviderCredentialStore store(workspace_root);
    auto settings = quarn::require_verified_quarn_provider(state, store);
    if (!settings) {
        PellionNativeProvider refused;
        refused.auth_kind = state.method == "oauth" ? "oauth" : state.method;
        refused.refusal = settings.error();
        return refused;
    }
    return pellion_native_provider_for_settings(std::move(*settings), std::move(model));
}

PellionRuntimeOption describe_pellion_provider_option(const std::filesystem::path& workspace_root) {
    PellionRuntimeOption option;
    option.id = "provider";
    option.label = "Connected provider";
    option.execution_available = true;
    auto bound = read_authorized_provider_state_at(workspace_root);
    if (!bound || !bound->state.configured) {
        option.state = "not-configured";
        option.detail = std::string(pellion_no_provider_text);
    } else if (!provider_is_connected(bound->state)) {
        option.installed = true;
        option.state = "reconnect-required";
        option.detail = "Pellion's connected provider needs to be reconnected and verified in Settings.";
    } else {
        option.installed = true;
        option.signed_in = true;
        option.ready = true;
        option.state = "ready";
        option.detail = "Pellion can run on " + bound->state.provider + " with the same identity and memory.";
        if (auto seated = seated_model_of(workspace_root, *bound); !seated.empty()) {
            option.model_label = catalog_label_of(workspace_root, *bound, seated);
            option.model_id = std::move(seated);
        }
    }
    option.fix_command = "Open Settings and connect a provider.";
    option.verify_command = "Open Settings and verify the provider.";
    return option;
}

}  // namespace orvel
