// Selecting the default entry, updating an entry's metadata, and revealing its secret.
#include <nlohmann/json.hpp>

#include "vault/vault_entry_operations.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Gives an early refusal and supplies the provider id for the receipt. It runs before the write
// transaction, so it doesn't replace the revision and status test in the later UPDATE, which
// callers must keep.
Result<VaultEntry> read_active_entry_at(VaultCommandContext& context, std::string_view entry_id,
                                        std::int64_t expected_revision) {
    auto entry = TRY(read_vault_entry(context, entry_id));
    if (entry.status != "active" || entry.revision != expected_revision) return fail(kVaultEntryRevisionOrStatusChanged);
    return entry;
}

}  // namespace

// Makes one entry the owner's default by clearing the others and setting this one in the same
// transaction, with the receipt beside them.
Result<VaultMutationResult> select_vault_entry(VaultCommandContext& context, const EntryRevisionInput& input) {
    TRY(validate_vault_request_id(input.request_id));
    TRY(validate_vault_entry_id(input.entry_id));
    const auto request_hash = TRY(hash_vault_request_metadata(
        {{"action", "select"}, {"entryId", input.entry_id}, {"expectedRevision", input.expected_revision}}));
    // A successful selection raises the revision, so a repeated request carries an outdated one.
    // Looking up the receipt first lets it be replayed instead of being refused.
    if (auto earlier = TRY(find_vault_operation_receipt(context, input.request_id, request_hash, "select")))
        return replay_vault_operation(context, earlier->receipt_id);
    const auto entry = TRY(read_active_entry_at(context, input.entry_id, input.expected_revision));

    const auto now = vault_timestamp();
    const auto receipt_id = new_vault_receipt_id();
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    auto transaction = db::Transaction::deferred(db);
    TRY(require_step(transaction, "Unable to begin Vault selection: "));
    // The chosen entry is excluded, so its revision is not raised here and the revision test in
    // the next UPDATE still holds. If it was the default already, its revision still rises by one
    // below.
    TRY(clear_other_vault_defaults(db, owner, input.entry_id, now));
    TRY(require_step(db.run("UPDATE vault_entries SET is_default = 1, revision = revision + 1, updated_at = ?4 "
                           "WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
                           owner, input.entry_id, input.expected_revision, now),
                    "Unable to select Vault entry: "));
    // Leaving before the commit also abandons the clearing above, so a conflict doesn't leave the
    // owner without a default.
    if (db.changes() != 1) return fail(kVaultEntryRevisionOrStatusChanged);
    TRY(insert_vault_operation_receipt(db, owner, request_hash,
                                       {receipt_id, input.request_id, "select", input.entry_id, entry.provider_id,
                                        "selected", "vault_default_selected", now}));
    TRY(require_step(transaction->commit(), "Unable to commit Vault selection: "));
    return vault_mutation_result(context, receipt_id);
}

// Replaces the editable metadata of an active entry as a whole. The provider, the secret locator
// and the health state are not touched.
Result<VaultMutationResult> update_vault_entry(VaultCommandContext& context, const UpdateVaultEntryInput& input) {
    TRY(validate_vault_request_id(input.request_id));
    TRY(validate_vault_entry_id(input.entry_id));
    TRY(validate_vault_priority(input.priority));
    TRY(validate_vault_sync_policy(input.sync_policy));
    // This policy is refused here whatever the general policy check says about it, because the
    // entry's secret is held on the desktop.
    if (input.sync_policy == "mobile-only") return fail("vault_mobile_only_policy_cannot_own_desktop_secret");
    // The label returned by the check, not the raw input, goes into both the hash and the row, so
    // the two agree.
    const auto label = TRY(validate_vault_text_field("friendly_label", input.friendly_label, kVaultFriendlyLabelMaxBytes));
    // Covers every field that the update writes from the input, so a request id can't be reused to
    // store different values. A field added to the update belongs here too.
    const auto request_hash = TRY(hash_vault_request_metadata({
        {"action", "update"},
        {"entryId", input.entry_id},
        {"expectedRevision", input.expected_revision},
        {"friendlyLabel", label},
        {"priority", input.priority},
        {"isDefault", input.is_default},
        {"syncPolicy", input.sync_policy},
    }));
    if (auto earlier = TRY(find_vault_operation_receipt(context, input.request_id, request_hash, "update")))
        return replay_vault_operation(context, earlier->receipt_id);
    const auto entry = TRY(read_active_entry_at(context, input.entry_id, input.expected_revision));

    const auto now = vault_timestamp();
    const auto receipt_id = new_vault_receipt_id();
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    auto transaction = db::Transaction::deferred(db);
    TRY(require_step(transaction, "Unable to begin Vault update: "));
    // Other defaults are cleared when this entry becomes the default. With is_default false, this
    // entry gives up the role and no other entry takes it.
    if (input.is_default) TRY(clear_other_vault_defaults(db, owner, input.entry_id, now));
    // The sync state is derived from the policy and written with it, so the two columns can't
    // drift apart. As an example, expected revision 2 must still match and becomes 3.
    TRY(require_step(db.run("UPDATE vault_entries SET friendly_label = ?4, priority = ?5, is_default = ?6, "
                           "sync_policy = ?7, secret_sync_state = ?8, revision = revision + 1, updated_at = ?9 "
                           "WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
                           owner, input.entry_id, input.expected_revision, label, input.priority,
                           input.is_default ? 1 : 0, input.sync_policy, secret_sync_state_for_policy(input.sync_policy),
                           now),
                    "Unable to update Vault entry: "));
    // Zero rows means the entry changed after the read above; returning before the commit drops
    // the cleared defaults as well.
    if (db.changes() != 1) return fail(kVaultEntryRevisionOrStatusChanged);
    TRY(insert_vault_operation_receipt(db, owner, request_hash,
                                       {receipt_id, input.request_id, "update", input.entry_id, entry.provider_id,
                                        "updated", "vault_metadata_updated", now}));
    TRY(require_step(transaction->commit(), "Unable to commit Vault update: "));
    return vault_mutation_result(context, receipt_id);
}

// Reads the secret for display. It changes no row, so it takes no request id or expected revision
// and leaves no receipt.
Result<VaultRevealedSecret> reveal_vault_entry(VaultCommandContext& context, std::string_view entry_id) {
    TRY(validate_vault_entry_id(entry_id));
    const auto entry = TRY(read_vault_entry(context, entry_id));
    // An entry waiting for clean-up is refused although its secret may still be in the store, and
    // so is one whose secret is not available on this device.
    if (entry.status != "active" || entry.device_availability != "local") return fail("vault_entry_not_revealable");
    auto secret = context.store.read_secret(entry.secret_service, entry.secret_ref);
    // The store's own error text is replaced by a fixed code and doesn't reach the caller.
    if (!secret) return fail(kVaultSecureStorageReadFailed);
    VaultRevealedSecret revealed;
    revealed.entry_id = std::string(entry_id);
    revealed.provider_id = entry.provider_id;
    // The secret is moved into the field that the destructor of VaultRevealedSecret wipes.
    revealed.value = std::move(*secret);
    return revealed;
}

}  // namespace orvel
