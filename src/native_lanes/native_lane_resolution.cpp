/*
 * Works out what a native lane would run on and whether it may. resolve_native_lane reads the
 * lane's settings, picks the pinned provider and model or the inherited ones, and gets the
 * provider status from resolve_lane_provider_status. That status drives the rest:
 * evaluate_lane_readiness turns it into one of four states with a message, and
 * build_native_lane_snapshot uses it to choose the model list. A lane without a provider is a
 * normal result with its own state, while a failed database read is mostly returned as an error.
 */
#include "native_lanes/native_lane_resolution.h"

#include <algorithm>

#include "account/account_reference.h"
#include "core/text.h"
#include "providers/provider_state.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "vault/vault_provider_resolution.h"
#include "vault/vault_vocabulary.h"

namespace orvel {

namespace native_lane_resolution {

// Filled by column position from the query in first_vault_entry, so the fields and the selected
// columns must keep the same order. state is the health_state of an active entry and the plain
// status of one that is not active.
struct VaultEntryRow {
    std::string provider_label, credential_kind, state;
    std::optional<std::string> secret_ref;
};

// The first entry that is not tombstoned, when no credential is usable: it tells
// the lane is connected but not (yet) allowed to execute.
Result<std::optional<VaultEntryRow>> first_vault_entry(WorkspaceDatabase& db, std::string_view account_ref,
                                                       const std::optional<std::string>& provider) {
    const auto read = [](const db::Statement& row) {
        return VaultEntryRow{row.column_text(0), row.column_text(1), row.column_text(2), row.column_optional_text(3)};
    };
    constexpr std::string_view kColumns =
        "SELECT provider_label, credential_kind, CASE WHEN status = 'active' THEN health_state ELSE status END, "
        "secret_ref FROM vault_entries WHERE owner_account_ref = ?1 AND status <> 'tombstoned' ";
    // The default entry wins whatever its priority, then the lowest priority number; entry_id
    // settles ties so that repeated calls pick the same row. Without a provider the search is held
    // to the three listed ids, and at equal default and priority provider_id decides, which puts
    // grok before openai and openai before openrouter.
    auto found = provider ? db.query_optional(std::string(kColumns) +
                                                  "AND provider_id = ?2 ORDER BY is_default DESC, priority, entry_id "
                                                  "LIMIT 1",
                                              read, account_ref, *provider)
                          : db.query_optional(std::string(kColumns) +
                                                  "AND provider_id IN ('openai', 'openrouter', 'grok') ORDER BY "
                                                  "is_default DESC, priority, provider_id, entry_id LIMIT 1",
                                              read, account_ref);
    if (!found) return fail("Unable to read native lane settings: " + found.error());
    return std::move(*found);
}

Result<std::string> current_quarn_model(WorkspaceDatabase& db, std::string_view account_ref) {
    constexpr std::string_view kPrefix = "Unable to read the current Quarn model: Unable to read native lane settings: ";
    auto exists = db.has_table("quarn_runtime_settings");
    if (!exists) return fail(std::string(kPrefix) + exists.error());
    if (!*exists) return std::string();
    auto model = db.query_optional(
        "SELECT model FROM quarn_runtime_settings WHERE owner_account_ref = ?1 AND id = 'default'",
        [](const db::Statement& row) { return row.column_optional_text(0); }, account_ref);
    if (!model) return fail(std::string(kPrefix) + model.error());
    // Two layers of optional: the outer is empty when there is no settings row, the inner when the
    // model column is NULL. Both become an empty string, as does a missing table above, and a
    // usable lane then reports "model_missing".
    return model->value_or(std::nullopt).value_or("");
}

// Built-in entries for sign-in first, then those for keys; one listing both comes twice.
std::vector<ProviderModelOption> builtin_models_by_auth_mode(std::string_view provider) {
    const auto builtin = quarn::list_builtin_provider_models(provider);
    std::vector<ProviderModelOption> out;
    for (const auto* mode : {"oauth", "api_key"})
        for (const auto& option : builtin)
            if (std::find(option.supported_auth_modes.begin(), option.supported_auth_modes.end(), mode) !=
                option.supported_auth_modes.end())
                out.push_back(option);
    return out;
}

// The provider verified in Settings when ORVEL Core cannot call it (Anthropic, Gemini, ...), else
// empty: an inheriting lane with nothing else to run on says it runs only on the three it can.
Result<std::string> settings_provider_without_route(WorkspaceDatabase& db, std::string_view account_ref) {
    auto has_table = db.has_table("provider_state");
    if (!has_table) return fail("Unable to inspect legacy provider schema: " + has_table.error());
    if (!*has_table) return std::string();
    const auto owner = parse_account_authority_ref(account_ref);
    // An account reference that does not parse gives no name instead of an error, like the missing
    // table above.
    if (!owner) return std::string();
    auto state = read_provider_state(db, *owner);
    if (!state) return fail("Unable to resolve the legacy ORVEL Core provider: " + state.error());
    const bool verified = state->assistant_available && (state->status == "verified" || state->status == "oauth_connected");
    // A provider that has a route is not the reason the lane cannot run, so it is not named.
    if (!verified || resolve_core_provider_route(state->provider)) return std::string();
    // Trimmed so that a name of blanks comes back empty, which evaluate_resolved_lane_readiness
    // takes as nothing to name.
    return std::string(trim_unicode_whitespace(state->provider));
}

}  // namespace native_lane_resolution

// Tries three sources in order: a usable credential, the best remaining vault entry, and then
// "unconfigured". The model is set before the branches, so each result carries it, and it is not
// checked here. Nothing is read from the lane's saved settings, which lets a pin be checked before
// it is saved.
Result<QuarnProviderState> resolve_lane_provider_status(WorkspaceDatabase& db, std::string_view account_ref,
                                                        const std::optional<std::string>& provider,
                                                        std::string_view model) {
    auto credential = resolve_vault_provider_credential(
        db, account_ref, provider ? std::optional<std::string_view>(*provider) : std::nullopt);
    if (!credential) return fail("Unable to resolve lane provider: " + credential.error());
    QuarnProviderState status;
    status.model = std::string(model);
    if (*credential) {
        const auto& usable = **credential;
        status.configured = true;
        status.assistant_available = true;
        status.provider = usable.provider_label;
        status.method = usable.credential_kind;
        status.status = usable.status;
        status.credential_ref = usable.secret_ref;
        return status;
    }
    auto has_vault = db.has_table("vault_entries");
    if (!has_vault) return fail("Unable to inspect lane provider state: " + has_vault.error());
    if (*has_vault) {
        // Marks the provider as configured but, unlike the branch above, does not set
        // assistant_available. This separates a stored entry that cannot be used from having none,
        // so the user is told to reconnect or verify and not to connect a first provider.
        if (auto entry = TRY(native_lane_resolution::first_vault_entry(db, account_ref, provider))) {
            status.configured = true;
            status.provider = entry->provider_label;
            status.method = entry->credential_kind;
            status.status = entry->state;
            status.credential_ref = entry->secret_ref;
            return status;
        }
    }
    status.status = "unconfigured";
    return status;
}

Result<ResolvedNativeLane> resolve_native_lane(WorkspaceDatabase& db, std::string_view account_ref, NativeLane lane,
                                               const Clock& clock) {
    ResolvedNativeLane resolved;
    resolved.settings = TRY(read_native_lane_settings(db, account_ref, lane, clock));
    std::optional<std::string> provider;
    std::string model;
    if (resolved.settings.provider_id != "inherit") {
        provider = resolved.settings.provider_id;
        model = resolved.settings.model_id;
    } else {
        // provider stays empty here, which opens the look-up to any provider the vault can offer.
        // The model comes from the Quarn settings; a model_id stored beside "inherit" is not used.
        resolved.inherit_quarn = true;
        model = TRY(native_lane_resolution::current_quarn_model(db, account_ref));
    }
    resolved.status = TRY(resolve_lane_provider_status(db, account_ref, provider, model));
    // Read only to choose the message: a Settings record that cannot be read
    // leaves the lane "not connected", as it was before the message named it.
    if (resolved.inherit_quarn && !resolved.status.configured)
        resolved.settings_provider_without_route =
            native_lane_resolution::settings_provider_without_route(db, account_ref).value_or("");
    return resolved;
}

LaneReadiness evaluate_resolved_lane_readiness(NativeLane lane, const ResolvedNativeLane& resolved) {
    // Only the wording can change: the state and the execution flag stay as
    // evaluate_lane_readiness set them, so code that tests those sees a plain "not_connected".
    auto readiness = evaluate_lane_readiness(lane, resolved.status, resolved.status.model);
    if (readiness.readiness == "not_connected" && !resolved.settings_provider_without_route.empty())
        readiness.message = std::string(native_lane_display_name(lane)) +
                            " runs only on OpenAI, OpenRouter, or Grok / xAI; " +
                            resolved.settings_provider_without_route +
                            " from Settings is not one of them. Connect one in Settings or add a verified key in "
                            "Vault.";
    return readiness;
}

// The order of the checks decides which problem the user sees first: provider, then authorisation,
// then model. A lane with no provider and no model is "not_connected", not "model_missing". A
// model made only of blanks counts as missing, so a usable provider with model "  " gives
// "model_missing" and no execution.
LaneReadiness evaluate_lane_readiness(NativeLane lane, const QuarnProviderState& status, std::string_view model) {
    const std::string name(native_lane_display_name(lane));
    if (!status.configured)
        return {"not_connected", false, name + " has no connected execution provider. Open Settings and connect one."};
    if (!is_usable_quarn_provider_state(status))
        return {"not_authorized", false,
                name + " provider " + status.provider +
                    " is not authorised for execution. Open Settings and reconnect or verify it."};
    if (!trim_unicode_whitespace(model).empty())
        return {"ready", true, name + " is ready on " + status.provider + " \u00b7 " + std::string(model) + "."};
    return {"model_missing", false, name + " has no execution model selected. Open Settings and choose a model."};
}

Result<nlohmann::ordered_json> build_native_lane_snapshot(WorkspaceDatabase& db, std::string_view account_ref,
                                                          NativeLane lane, const Clock& clock) {
    const auto resolved = TRY(resolve_native_lane(db, account_ref, lane, clock));
    const auto& status = resolved.status;
    std::vector<ProviderModelOption> models;
    // A usable provider offers its cached models merged into the catalog. A pinned one that is not
    // usable still offers the built-in list, so a model can be chosen before the credential works.
    // An inheriting lane without a usable provider has no provider id to list by and shows no
    // models.
    if (is_usable_quarn_provider_state(status)) {
        const auto cached = TRY(quarn::read_cached_quarn_models(db, account_ref, status.provider, status.method));
        models = quarn::merge_quarn_model_catalog(status.provider, status.method, cached);
    } else if (!resolved.inherit_quarn) {
        models = native_lane_resolution::builtin_models_by_auth_mode(resolved.settings.provider_id);
    }
    // A failed look-up only means grok is not connected.
    const auto grok = resolve_vault_provider_credential(db, account_ref, std::string_view("grok"));
    const bool grok_connected = grok && grok->has_value();
    const auto readiness = evaluate_resolved_lane_readiness(lane, resolved);

    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json out;
    out["lane"] = native_lane_name(lane);
    out["settings"] = NativeLaneSettings_to_json(resolved.settings);
    out["provider"] = quarn_provider_status_json(status);
    out["models"] = models.empty() ? nlohmann::ordered_json::array() : quarn::serialize_provider_model_options(models);
    out["grokSelectable"] = true;
    out["grokConnected"] = grok_connected;
    out["executionReady"] = readiness.execution_ready;
    out["readiness"] = readiness.readiness;
    out["readinessMessage"] = readiness.message;
    out["inheritQuarn"] = resolved.inherit_quarn;
    return out;
}

}  // namespace orvel
