// Turning a quarantined legacy provider credential into an entry of the signed-in
// account, on the user's confirmation. The secret stays where it is.
#include <nlohmann/json.hpp>

#include "vault/vault_entry_operations.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

struct QuarantineRow {
    std::string provider_id;
    std::string provider_label;
    std::string credential_kind;
    std::string secret_service;
    std::string secret_ref;
    std::optional<std::string> legacy_owner;
    std::string status;
};

Result<std::optional<QuarantineRow>> read_vault_legacy_quarantine_row(db::Connection& db,
                                                                      std::string_view quarantine_id) {
    return db.query_optional(
        "SELECT provider_id, provider_label, credential_kind, secret_service,\n                        secret_ref, "
        "legacy_owner_account_ref, status\n                 FROM vault_legacy_quarantine WHERE quarantine_id = ?1",
        [](const db::Statement& r) {
            return QuarantineRow{r.column_text(0), r.column_text(1),          r.column_text(2), r.column_text(3),
                                 r.column_text(4), r.column_optional_text(5), r.column_text(6)};
        },
        quarantine_id);
}

}  // namespace

Result<VaultMutationResult> claim_vault_legacy_entry(VaultCommandContext& context,
                                                     const ClaimLegacyVaultEntryInput& input) {
    TRY(validate_vault_request_id(input.request_id));
    TRY(validate_vault_legacy_id(input.quarantine_id));
    if (!input.user_confirmed) return fail("vault_legacy_claim_requires_user_confirmation");
    TRY(validate_vault_priority(input.priority));
    TRY(validate_vault_sync_policy(input.sync_policy));
    if (input.sync_policy == "mobile-only") return fail("vault_mobile_only_policy_cannot_claim_desktop_secret");
    const auto label = TRY(validate_vault_text_field("friendly_label", input.friendly_label, kVaultFriendlyLabelMaxBytes));
    const auto request_hash = TRY(hash_vault_request_metadata({
        {"action", "claim-legacy"},
        {"quarantineId", input.quarantine_id},
        {"userConfirmed", true},
        {"friendlyLabel", label},
        {"priority", input.priority},
        {"isDefault", input.is_default},
        {"syncPolicy", input.sync_policy},
    }));
    if (auto earlier = TRY(find_vault_operation_receipt(context, input.request_id, request_hash, "claim-legacy")))
        return replay_vault_operation(context, earlier->receipt_id);

    auto found = read_vault_legacy_quarantine_row(context.db, input.quarantine_id);
    if (!found) return fail("Unable to read legacy Vault claim: " + found.error());
    if (!*found) return fail("vault_legacy_claim_not_found");
    const auto& row = **found;
    if (row.status != "pending_claim") return fail("vault_legacy_claim_not_pending");
    if (row.legacy_owner && *row.legacy_owner != context.owner_account_ref)
        return fail("vault_legacy_claim_owned_by_another_account");
    TRY(validate_vault_text_field("provider_label", row.provider_label, kVaultProviderLabelMaxBytes));
    // A provider the catalog does not know (a slug staged from a free-text name)
    // could never be exported or resolved later: it is refused here.
    auto provider = resolve_vault_provider(row.provider_id);
    if (!provider) provider = TRY(resolve_vault_provider(row.provider_label));
    {
        auto secret = TRY(context.store.read_secret(row.secret_service, row.secret_ref));
        wipe_secret_text(secret);
    }

    const auto entry_id = new_vault_entry_id();
    const auto now = vault_timestamp();
    const auto receipt_id = new_vault_receipt_id();
    auto has_active = vault_has_active_entry(context.db, context.owner_account_ref);
    if (!has_active) return fail("Unable to inspect Vault defaults: " + has_active.error());
    const bool becomes_default = input.is_default || !*has_active;

    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    auto transaction = db::Transaction::deferred(db);
    TRY(require_step(transaction, "Unable to begin legacy Vault claim: "));
    if (becomes_default) TRY(clear_other_vault_defaults(db, owner, entry_id, now));
    const auto capabilities_json = nlohmann::json(provider->capabilities).dump();
    TRY(require_step(
        db.run("INSERT INTO vault_entries (owner_account_ref, entry_id, provider_id, provider_label, friendly_label, "
               "credential_kind, secret_service, secret_ref, priority, is_default, health_state, capabilities_json, "
               "quota_state, quota_detail, device_id, device_availability, sync_policy, secret_sync_state, status, "
               "revision, last_verified_at, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
               "?8, ?9, ?10, 'unverified', ?11, 'unknown', NULL, ?12, 'local', ?13, ?14, 'active', 1, NULL, ?15, ?15, "
               "NULL)",
               owner, entry_id, provider->provider_id, provider->provider_label, label, row.credential_kind,
               row.secret_service, row.secret_ref, input.priority, becomes_default ? 1 : 0, capabilities_json,
               context.device_id, input.sync_policy, secret_sync_state_for_policy(input.sync_policy), now),
        "Unable to claim legacy Vault metadata: "));
    TRY(require_step(db.run("UPDATE vault_legacy_quarantine SET status = 'claimed', claimed_account_ref = ?2, "
                            "updated_at = ?3 WHERE quarantine_id = ?1 AND status = 'pending_claim'",
                            input.quarantine_id, owner, now),
                     "Unable to finalize legacy Vault claim: "));
    if (db.changes() != 1) return fail("vault_legacy_claim_changed");
    TRY(insert_vault_operation_receipt(db, owner, request_hash,
                                       {receipt_id, input.request_id, "claim-legacy", entry_id, provider->provider_id,
                                        "claimed", "vault_legacy_secret_claimed_by_authenticated_user", now}));
    TRY(require_step(transaction->commit(), "Unable to commit legacy Vault claim: "));
    return vault_mutation_result(context, receipt_id);
}

}  // namespace orvel
