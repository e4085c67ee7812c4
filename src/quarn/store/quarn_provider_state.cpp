/*
 * Combines the runtime settings with the account's vault credential into one provider state, which
 * the other functions judge, turn into JSON or use to pick a model list. A missing credential is
 * an ordinary state, not an error.
 */
#include "quarn/store/quarn_provider_state.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

Result<QuarnProviderState> load_quarn_provider_state(QuarnStore& store) {
    auto settings = TRY(load_quarn_runtime_settings(store));
    QuarnProviderState state;
    // Set before the credential is looked up, so the model is reported even when setup is still
    // needed.
    state.model = settings.model;
    std::optional<QuarnVaultCredential> credential;
    // The lookup is an optional hook; without one the account is treated as having no credential.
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
    // Both flags mean only that a credential exists, whatever its status. With status "expired"
    // they are still true, yet is_usable_quarn_provider_state returns false and the model list is
    // empty.
    state.configured = true;
    state.assistant_available = true;
    return state;
}

bool is_usable_quarn_provider_state(const QuarnProviderState& state) {
    return state.configured && state.assistant_available &&
           (state.status == "oauth_connected" || state.status == "legacy_verified" || state.status == "verified");
}

nlohmann::ordered_json quarn_provider_status_json(const QuarnProviderState& state) {
    // ordered_json keeps insertion order, so these assignments fix the order of the keys in the
    // output.
    nlohmann::ordered_json out;
    out["configured"] = state.configured;
    out["provider"] = state.provider;
    out["method"] = state.method;
    out["status"] = state.status;
    out["assistantAvailable"] = state.assistant_available;
    out["model"] = state.model;
    return out;
}

Result<std::vector<ProviderModelOption>> build_quarn_model_list(QuarnStore& store) {
    auto state = TRY(load_quarn_provider_state(store));
    if (!is_usable_quarn_provider_state(state)) return std::vector<ProviderModelOption>();
    auto cached =
        TRY(quarn::read_cached_quarn_models(store.connection, store.owner_account_ref, state.provider, state.method));
    return quarn::merge_quarn_model_catalog(state.provider, state.method, cached);
}

}  // namespace orvel
