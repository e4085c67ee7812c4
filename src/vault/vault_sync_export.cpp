/*
 * Builds the projection of one device's vault metadata for other devices, reading the database and
 * writing nothing to it. Entries are read first and translated from stored terms to wire terms,
 * then the tombstones filed under the device are added and the result is stamped with the time.
 * The first row that cannot be translated fails the whole export, so a caller gets no partial
 * projection.
 */
#include "vault/vault_sync_export.h"

#include "vault/vault_entry_store.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Filled by position, so the members must keep the order of the SELECT columns. Most are strings,
// and two swapped ones would still compile but export wrong values.
struct ExportRow {
    std::string entry_id, provider_id, provider_label, friendly_label, credential_kind;
    std::int64_t priority = 0, is_default = 0;
    std::string health_state, capabilities_json, quota_state, sync_policy, status;
    std::int64_t revision = 0;
    std::string updated_at;
};

// A disabled entry travels as "expired". The export query selects just these three statuses, so
// the error is reached only if that list grows without a mapping here.
Result<std::string> wire_status(std::string_view stored) {
    if (stored == "active") return std::string("active");
    if (stored == "disabled") return std::string("expired");
    if (stored == "revoked") return std::string("revoked");
    return fail("vault_status_not_exportable");
}

// Error and unavailable both leave as "invalid", so a receiver cannot tell them apart.
Result<std::string> wire_health(std::string_view stored) {
    if (stored == "verified") return std::string("healthy");
    if (stored == "degraded" || stored == "unverified" || stored == "revoked") return std::string(stored);
    if (stored == "error" || stored == "unavailable") return std::string("invalid");
    return fail("vault_health_state_invalid");
}

Result<VaultSyncMetadataEntry> export_entry(std::string_view owner, std::string_view device_id, const ExportRow& row) {
    TRY(validate_vault_entry_id(row.entry_id));
    auto provider = resolve_vault_provider(row.provider_id);
    // The label is a second way to find the provider, not a correction: whichever lookup succeeds,
    // the id and label must both equal the stored pair, or the export stops with the repair error.
    if (!provider) provider = TRY(resolve_vault_provider(row.provider_label));
    if (provider->provider_id != row.provider_id || provider->provider_label != row.provider_label)
        return fail("vault_provider_metadata_requires_repair");
    VaultSyncMetadataEntry e;
    e.capabilities = TRY(parse_vault_capabilities_json(row.capabilities_json));
    e.label = TRY(validate_vault_text_field("friendly_label", row.friendly_label, kVaultFriendlyLabelMaxBytes));
    e.status = TRY(wire_status(row.status));
    e.key_kind = row.credential_kind == "oauth" ? "oauth-token" : "api-key";
    // The default flag wins over priority: flag 1 with priority 5 gives "default", flag 0 with 5
    // gives "fallback", flag 0 with 0 gives "standard".
    e.selection_role = row.is_default == 1 ? "default" : row.priority > 0 ? "fallback" : "standard";
    e.health_state = TRY(wire_health(row.health_state));
    // The policy decides whether a third value follows: "mobile-only" keeps these two and its own
    // name, while "shared-metadata" is renamed and gains "shared-orvel-devices".
    e.availability = {"this-device", "trusted-desktop"};
    if (row.sync_policy == "mobile-only" || row.sync_policy == "desktop-only" ||
        row.sync_policy == "local-device-only") {
        e.sync_policy = row.sync_policy;
    } else if (row.sync_policy == "shared-metadata" ||
               row.sync_policy == "encrypted-trusted-device-sync-pending-grant") {
        e.sync_policy = row.sync_policy == "shared-metadata" ? "shared-orvel-devices" : "trusted-device-encrypted-sync";
        e.availability.push_back("shared-orvel-devices");
    } else {
        return fail("vault_sync_policy_invalid");
    }
    e.vault_id = "vault." + std::string(owner);
    e.entry_id = row.entry_id;
    e.metadata_kind = "api-key";
    // A constant, like secret_sync_authorized below: build_vault_event_batch refuses an event
    // unless redacted is true and secretSyncAuthorized is false.
    e.redacted = true;
    e.provider = row.provider_id;
    e.priority = row.priority;
    e.quota_state = row.quota_state;
    e.owner_account_ref = std::string(owner);
    e.owner_device_id = std::string(device_id);
    e.secret_sync_authorized = false;
    e.revision = row.revision;
    e.updated_at = row.updated_at;
    return e;
}

}  // namespace

Result<VaultSyncProjection> export_vault_sync_projection(VaultCommandContext& context) {
    return export_vault_sync_projection(context.db, context.owner_account_ref, context.device_id);
}

Result<VaultSyncProjection> export_vault_sync_projection(WorkspaceDatabase& db, std::string_view owner,
                                                         std::string_view device_id) {
    VaultSyncProjection projection;
    projection.account_ref = std::string(owner);
    projection.source_device_id = std::string(device_id);
    auto rows = db.query_all(
        "SELECT entry_id, provider_id, provider_label, friendly_label, credential_kind, priority, is_default, "
        "health_state, capabilities_json, quota_state, sync_policy, status, revision, updated_at FROM vault_entries "
        "WHERE owner_account_ref = ?1 AND device_id = ?2 AND status IN ('active', 'disabled', 'revoked') "
        "ORDER BY revision, entry_id",
        [](const db::Statement& r) {
            return ExportRow{r.column_text(0),   r.column_text(1),  r.column_text(2),  r.column_text(3),
                             r.column_text(4),   r.column_int64(5), r.column_int64(6), r.column_text(7),
                             r.column_text(8),   r.column_text(9),  r.column_text(10), r.column_text(11),
                             r.column_int64(12), r.column_text(13)};
        },
        owner, device_id);
    if (!rows) return fail("Unable to export Vault metadata: " + rows.error());
    for (const auto& row : *rows) projection.entries.push_back(TRY(export_entry(owner, device_id, row)));

    // apply_tombstone files received tombstones under their sender, so this filter keeps deletions
    // learned from other devices from going out as this device's own.
    auto statement = db.prepare_cached(
        "SELECT entry_id, provider_id, revision, deleted_at FROM vault_tombstones "
        "WHERE owner_account_ref = ?1 AND source_device_id = ?2 ORDER BY revision, entry_id");
    if (!statement) return fail("Unable to export Vault tombstones: " + statement.error());
    if (auto bound = statement->bind_all(owner, device_id); !bound)
        return fail("Unable to export Vault tombstones: " + bound.error());
    std::vector<VaultSyncTombstone> tombstones;
    while (true) {
        auto stepped = statement->step();
        if (!stepped) {
            statement->reset();
            return fail("Unable to export Vault tombstones: " + stepped.error());
        }
        if (!*stepped) break;
        tombstones.push_back({statement->column_text(0), statement->column_text(1), statement->column_int64(2),
                              statement->column_text(3)});
    }
    statement->reset();
    // Validated only after the reset, because TRY may return early and would otherwise leave the
    // cached statement in the middle of its rows.
    for (auto& tombstone : tombstones) {
        TRY(validate_vault_entry_id(tombstone.entry_id));
        TRY(resolve_vault_provider(tombstone.provider_id));
        projection.tombstones.push_back(std::move(tombstone));
    }
    projection.generated_at = vault_timestamp();
    return projection;
}

}  // namespace orvel
