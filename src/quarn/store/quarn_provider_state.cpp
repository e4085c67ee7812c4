#include "quarn/store/quarn_provider_state.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

namespace {

using QuarnModelRows = std::vector<std::pair<std::string, std::string>>;

struct QuarnBuiltinModelFamily {
    std::string_view marker;
    QuarnModelRows models;
};

const std::vector<QuarnBuiltinModelFamily>& quarn_builtin_model_families() {
    // Checked in order: the first marker the lower-cased provider contains wins.
    static const std::vector<QuarnBuiltinModelFamily> families = {
        {"openrouter", {{"openai/gpt-4.1-mini", "GPT-4.1 mini (OpenRouter)"},
                        {"anthropic/claude-sonnet-4", "Claude Sonnet 4 (OpenRouter)"}}},
        {"anthropic", {{"claude-sonnet-4-20250514", "Claude Sonnet 4"}, {"claude-opus-4-20250514", "Claude Opus 4"}}},
        {"gemini", {{"gemini-2.5-pro", "Gemini 2.5 Pro"}, {"gemini-2.5-flash", "Gemini 2.5 Flash"}}},
        {"google", {{"gemini-2.5-pro", "Gemini 2.5 Pro"}, {"gemini-2.5-flash", "Gemini 2.5 Flash"}}},
        {"openai", {{"gpt-4.1-mini", "GPT-4.1 mini"}, {"gpt-4.1", "GPT-4.1"}, {"gpt-5", "GPT-5"}}},
        {"codex", {{"gpt-5-codex", "GPT-5 Codex"}, {"gpt-5", "GPT-5"}}},
        {"xai", {{"grok-4", "Grok 4"}, {"grok-3-mini", "Grok 3 mini"}}},
        {"grok", {{"grok-4", "Grok 4"}, {"grok-3-mini", "Grok 3 mini"}}},
    };
    return families;
}

}  // namespace

Result<QuarnProviderState> load_quarn_provider_state(QuarnStore& store) {
    auto settings = TRY(load_quarn_runtime_settings(store));
    QuarnProviderState state;
    state.model = settings.model;
    std::optional<QuarnVaultCredential> credential;
    if (store.vault_credentials) {
        auto resolved = store.vault_credentials(store.connection, store.owner_account_ref);
        if (!resolved) return fail("Unable to load ORVEL Core provider state: " + resolved.error());
        credential = std::move(*resolved);
    }
    if (!credential) {
        state.status = "needs_setup";
        return state;
    }
    state.provider = credential->provider_label;
    state.method = credential->credential_kind;
    state.status = credential->status;
    state.credential_ref = credential->secret_reference;
    state.configured = true;
    state.assistant_available = true;
    return state;
}

bool is_usable_quarn_provider_state(const QuarnProviderState& state) {
    return state.configured && state.assistant_available &&
           (state.status == "oauth_connected" || state.status == "legacy_verified" || state.status == "verified");
}

nlohmann::ordered_json quarn_provider_status_json(const QuarnProviderState& state) {
    nlohmann::ordered_json out;
    out["configured"] = state.configured;
    out["provider"] = state.provider;
    out["method"] = state.method;
    out["status"] = state.status;
    out["assistantAvailable"] = state.assistant_available;
    out["model"] = state.model;
    return out;
}

std::vector<std::pair<std::string, std::string>> list_builtin_provider_models(std::string_view provider) {
    const std::string lowered = lower_ascii(provider);
    for (const auto& family : quarn_builtin_model_families())
        if (lowered.find(family.marker) != std::string::npos) return family.models;
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> read_cached_quarn_models(QuarnStore& store,
                                                                                  std::string_view provider,
                                                                                  std::string_view method) {
    auto rows = store.connection.query_all(
        "SELECT model_id, label FROM quarn_provider_models WHERE owner_account_ref = ?1 AND provider = ?2 "
        "AND auth_mode = ?3 ORDER BY lower(label), model_id",
        [](const db::Statement& row) { return std::pair(row.column_text(0), row.column_text(1)); },
        store.owner_account_ref, provider, method);
    if (!rows) return fail("Unable to load Quarn model cache: " + rows.error());
    return rows;
}

std::vector<ProviderModelOption> merge_quarn_model_catalog(
    std::string_view provider, std::string_view method,
    const std::vector<std::pair<std::string, std::string>>& cached_models) {
    std::vector<ProviderModelOption> options;
    std::set<std::string, std::less<>> listed;
    auto add = [&](const std::pair<std::string, std::string>& model, std::string_view source) {
        if (!listed.insert(model.first).second) return;
        options.push_back({model.first, model.second, {std::string(method)}, false, true, std::string(source)});
    };
    for (const auto& model : list_builtin_provider_models(provider)) add(model, "static");
    for (const auto& model : cached_models) add(model, "cache");
    return options;
}

Result<std::vector<ProviderModelOption>> build_quarn_model_list(QuarnStore& store) {
    auto state = TRY(load_quarn_provider_state(store));
    if (!is_usable_quarn_provider_state(state)) return std::vector<ProviderModelOption>();
    auto cached = TRY(read_cached_quarn_models(store, state.provider, state.method));
    return merge_quarn_model_catalog(state.provider, state.method, cached);
}

}  // namespace orvel
