/*
 * Stores and checks the provider and model chosen for each native lane. A save trims the request,
 * maps the provider to its canonical id, checks a pinned model against the provider's current
 * status, writes one row per account and lane, and returns that row by reading it back. The
 * provider status comes from native_lane_resolution, which in turn reads its settings from here.
 * Reads and saves both make sure the table exists and that the account reference parses before
 * they touch a row.
 */
#include "native_lanes/native_lane_settings.h"

#include "account/account_reference.h"
#include "core/json_text_reader.h"
#include "core/text.h"
#include "native_lanes/native_lane_resolution.h"
#include "overwatch/overwatch_schema.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "vault/vault_vocabulary.h"

namespace orvel {

namespace native_lane_settings {

std::string lane_label(std::string_view prefix, NativeLane lane) {
    return std::string(prefix) + std::string(native_lane_display_name(lane)) + " settings: ";
}

// Expects a canonical id, as resolve_core_provider_route returns it; whatever is not one of the
// first two is labelled as Grok.
std::string_view provider_label(std::string_view provider) {
    if (provider == "openai") return "OpenAI";
    if (provider == "openrouter") return "OpenRouter";
    return "Grok / xAI";
}

// A model for a provider whose credential is not execution-verified is only
// required to be there; a verified one must be in its catalog unless custom.
Status check_pinned_model(WorkspaceDatabase& db, std::string_view account_ref, NativeLane lane,
                          std::string_view provider, std::string_view model, bool allow_custom) {
    // Uses the provider and model about to be saved, not the stored ones, so a refused pin leaves
    // the old row as it was.
    const auto status = TRY(resolve_lane_provider_status(db, account_ref, std::string(provider), model));
    std::vector<ProviderModelOption> catalog;
    if (status.configured) {
        const auto cached = TRY(quarn::read_cached_quarn_models(db, account_ref, status.provider, status.method));
        catalog = quarn::merge_quarn_model_catalog(status.provider, status.method, cached);
    }
    if (is_usable_quarn_provider_state(status))
        return quarn::validate_quarn_model_choice(status.provider, status.method, catalog, model, allow_custom);
    // The caller has trimmed the model, so one made of blanks arrives empty and is refused. Any
    // other text is accepted at this point without a look at the catalog.
    if (model.empty())
        return fail("Choose a " + std::string(provider_label(provider)) + " model before pinning " +
                    std::string(native_lane_display_name(lane)) + ".");
    return {};
}

}  // namespace native_lane_settings

// The enumerator's value is the index, so kNativeLaneNames must list the names in the order of
// NativeLane. The name is also the lane key in the table: after a rename, rows saved under the old
// name would no longer be found.
std::string_view native_lane_name(NativeLane lane) { return kNativeLaneNames[static_cast<int>(lane)]; }

std::string_view native_lane_display_name(NativeLane lane) {
    return lane == NativeLane::node ? "ORVEL Node" : "Overwatch";
}

nlohmann::ordered_json NativeLaneSettings_to_json(const NativeLaneSettings& settings) {
    nlohmann::ordered_json out;
    out["lane"] = native_lane_name(settings.lane);
    out["providerId"] = settings.provider_id;
    out["modelId"] = settings.model_id;
    out["updatedAt"] = settings.updated_at;
    return out;
}

Result<NativeLaneSettingsUpdate> NativeLaneSettingsUpdate_deserialize_value(const nlohmann::json& value) {
    NativeLaneSettingsUpdate update;
    const ValueField lane{"lane", FieldPresence::required,
                          [&update](const nlohmann::json& v) -> Status {
                              // value_variant gives a position in kNativeLaneNames, the reverse of
                              // the look-up in native_lane_name, so the cast depends on the same
                              // order.
                              update.lane = static_cast<NativeLane>(TRY(value_variant(v, kNativeLaneNames)));
                              return {};
                          },
                          {}};
    std::array<ValueField, 4> fields = {lane, value_text_field("providerId", update.provider_id),
                                        value_text_field("modelId", update.model_id),
                                        value_bool_field("allowCustomModel", update.allow_custom_model, false)};
    TRY(read_value_record(value, "NativeLaneSettingsUpdate", fields, false));
    return update;
}

Status init_native_lane_settings_schema(WorkspaceDatabase& db) { return ensure_native_lane_settings_table(db); }

Result<NativeLaneSettings> read_native_lane_settings(WorkspaceDatabase& db, std::string_view account_ref,
                                                     NativeLane lane, const Clock& clock) {
    TRY(init_native_lane_settings_schema(db));
    if (auto checked = parse_account_authority_ref(account_ref); !checked)
        return fail(native_lane_settings::lane_label("Unable to read ", lane) + checked.error());
    auto stored = db.query_optional(
        "SELECT provider_id, model_id, updated_at FROM native_lane_settings WHERE owner_account_ref = ?1 AND lane = ?2",
        [lane](const db::Statement& row) {
            return NativeLaneSettings{lane, row.column_text(0), row.column_text(1), row.column_text(2)};
        },
        account_ref, native_lane_name(lane));
    if (!stored) return fail("Unable to read native lane settings: " + stored.error());
    if (*stored) return std::move(**stored);
    // A lane that was never saved inherits. This default is not written to the table, so its time
    // is that of the call and moves with each read until the first save.
    return NativeLaneSettings{lane, "inherit", "", now_rfc3339_utc_millis(clock)};
}

Result<NativeLaneSettings> save_native_lane_settings(WorkspaceDatabase& db, std::string_view account_ref,
                                                     const NativeLaneSettingsUpdate& update, const Clock& clock) {
    TRY(init_native_lane_settings_schema(db));
    if (auto checked = parse_account_authority_ref(account_ref); !checked)
        return fail(native_lane_settings::lane_label("Unable to save ", update.lane) + checked.error());
    const auto requested = trim_unicode_whitespace(update.provider_id);
    std::string provider = "inherit";
    // Blank text and "inherit" in any letter case both mean inherit, so " Inherit " is stored as
    // "inherit". Other text must map to a route, and the canonical id is stored in place of the
    // text that was typed.
    if (!requested.empty() && lower_ascii(requested) != "inherit") {
        const auto route = resolve_core_provider_route(requested);
        if (!route)
            return fail(std::string(requested) +
                        " is not an execution provider for ORVEL Node or Overwatch. Choose inherit, OpenAI, "
                        "OpenRouter, or Grok / xAI.");
        provider = *route;
    }
    const std::string model(trim_unicode_whitespace(update.model_id));
    // An inheriting lane skips the model check; its model is saved as given.
    if (provider != "inherit")
        TRY(native_lane_settings::check_pinned_model(db, account_ref, update.lane, provider, model,
                                                     update.allow_custom_model));
    // The conflict target needs a unique key on account and lane. A second save for the same pair
    // overwrites the row instead of adding one.
    if (auto saved = db.run("INSERT INTO native_lane_settings (owner_account_ref, lane, provider_id, model_id, "
                            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(owner_account_ref, lane) DO UPDATE "
                            "SET provider_id = excluded.provider_id, model_id = excluded.model_id, "
                            "updated_at = excluded.updated_at",
                            account_ref, native_lane_name(update.lane), provider, model,
                            now_rfc3339_utc_millis(clock));
        !saved)
        return fail(native_lane_settings::lane_label("Unable to save ", update.lane) + saved.error());
    return read_native_lane_settings(db, account_ref, update.lane, clock);
}

}  // namespace orvel
