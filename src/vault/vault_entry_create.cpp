/*
 * Creates a vault entry across two stores that cannot share a transaction, the database and the
 * credential store. The entry is first committed as cleanup_pending together with a clean-up queue
 * row and a receipt, then the secret is written, and a second transaction makes the entry active
 * and closes the queue row. A stop between these steps therefore leaves a record of which secret
 * may need removing. The receipt also answers repeats of the same request. The steps find each
 * other's rows through the ids and the request hash in one staged record.
 */
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "vault/vault_entry_operations.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Applies to the trimmed secret and counts bytes, not characters: 32768 bytes pass and 32769 are
// refused.
constexpr std::size_t kVaultSecretMaxBytes = 32768;

// Filled once before staging and then only read, so that staging, activation and failure recording
// address the same rows.
struct StagedCreate {
    std::string entry_id;
    std::string secret_ref;
    std::string created;
    std::string receipt_id;
    std::string request_hash;
    bool becomes_default = false;
};

Status stage_created_entry(VaultCommandContext& context, const CreateVaultEntryInput& input,
                           const VaultProviderDescriptor& provider, std::string_view label,
                           std::string_view capabilities_json, const StagedCreate& staged) {
    auto& db = context.db;
    auto transaction = db::Transaction::deferred(db);
    TRY(require_step(transaction, "Unable to begin Vault create staging: "));
    // The row goes in with is_default 0 even when it is to become the default. Activation sets the
    // flag, so an entry without a stored secret does not displace the current default.
    TRY(require_step(
        db.run("INSERT INTO vault_entries (owner_account_ref, entry_id, provider_id, provider_label, friendly_label, "
               "credential_kind, secret_service, secret_ref, priority, is_default, health_state, capabilities_json, "
               "quota_state, quota_detail, device_id, device_availability, sync_policy, secret_sync_state, status, "
               "revision, last_verified_at, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, "
               "'api_key', ?6, ?7, ?8, 0, 'unverified', ?9, 'unknown', NULL, ?10, 'local', ?11, ?12, "
               "'cleanup_pending', 1, NULL, ?13, ?13, NULL)",
               context.owner_account_ref, staged.entry_id, provider.provider_id, provider.provider_label, label,
               kVaultProviderSecretService, staged.secret_ref, input.priority, capabilities_json, context.device_id,
               input.sync_policy, secret_sync_state_for_policy(input.sync_policy), staged.created),
        "Unable to stage Vault entry: "));
    // The clean-up row is committed with the entry and before the secret is written, so there is
    // no moment when a secret exists that the queue does not know about.
    TRY(require_step(db.run("INSERT INTO vault_cleanup_queue (owner_account_ref, entry_id, secret_service, secret_ref, "
                           "state, attempts, last_error_code, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, 'pending', 0, NULL, ?5, ?5)",
                           context.owner_account_ref, staged.entry_id, kVaultProviderSecretService, staged.secret_ref,
                           staged.created),
                    "Unable to stage Vault cleanup intent: "));
    // The receipt starts as cleanup_pending, so a repeat of this request after an interruption
    // finds an unfinished create and not a success.
    TRY(insert_vault_operation_receipt(db, context.owner_account_ref, staged.request_hash,
                                       {staged.receipt_id, input.request_id, "create", staged.entry_id,
                                        provider.provider_id, "cleanup_pending", "vault_create_staged_cleanup_intent",
                                        staged.created}));
    TRY(require_step(transaction->commit(), "Unable to commit Vault create staging: "));
    return {};
}

Status activate_created_vault_entry(VaultCommandContext& context, const CreateVaultEntryInput& input,
                                    const StagedCreate& staged) {
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    auto transaction = db::Transaction::deferred(db);
    TRY(require_step(transaction, "Unable to begin Vault create commit: "));
    // Clearing the old default shares the transaction with setting the new one, so no commit
    // leaves the account with two defaults or loses the old one to a failed activation.
    if (staged.becomes_default) TRY(clear_other_vault_defaults(db, owner, staged.entry_id, staged.created));
    // The status and revision conditions match only the row as it was staged. The revision stays
    // 1, so the first revision a caller sees for a new entry is 1.
    TRY(require_step(db.run("UPDATE vault_entries SET status = 'active', is_default = ?3, updated_at = ?4 "
                           "WHERE owner_account_ref = ?1 AND entry_id = ?2 AND status = 'cleanup_pending' "
                           "AND revision = 1",
                           owner, staged.entry_id, staged.becomes_default ? 1 : 0, staged.created),
                    "Unable to activate Vault entry: "));
    // The UPDATE succeeds even when it matches nothing, so the row count is what shows that the
    // staged entry was altered or removed in the meantime. It must be read before the next
    // statement replaces it.
    if (db.changes() != 1) return fail("vault_create_staging_changed");
    TRY(require_step(db.run("UPDATE vault_cleanup_queue SET state = 'complete', last_error_code = NULL, updated_at = ?3 "
                           "WHERE owner_account_ref = ?1 AND entry_id = ?2",
                           owner, staged.entry_id, staged.created),
                    "Unable to close Vault cleanup intent: "));
    // Matching the request id, hash and old result as well as the receipt id makes sure that only
    // this request's own unfinished receipt turns into stored.
    TRY(require_step(db.run("UPDATE vault_operation_receipts SET result = 'stored', "
                           "detail_code = 'vault_secret_stored_in_os_keyring', occurred_at = ?6 "
                           "WHERE owner_account_ref = ?1 AND receipt_id = ?2 AND request_id = ?3 AND request_hash = ?4 "
                           "AND action = 'create' AND result = ?5",
                           owner, staged.receipt_id, input.request_id, staged.request_hash, "cleanup_pending",
                           staged.created),
                    "Unable to finalize Vault create receipt: "));
    if (db.changes() != 1) return fail("vault_create_receipt_changed");
    TRY(require_step(transaction->commit(), "Unable to commit Vault entry: "));
    return {};
}

// Leaves the entry in cleanup_pending and keeps its queue row, now failed with attempts going from
// 0 to 1, because a write that reported an error may still have left something under the
// reference.
Status record_vault_create_write_failure(VaultCommandContext& context, const StagedCreate& staged) {
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    // Takes a new time, so the failure is dated when it was recorded and not when the create was
    // staged.
    const auto at = vault_timestamp();
    auto transaction = db::Transaction::deferred(db);
    TRY(require_step(transaction, "Unable to begin Vault create failure recording: "));
    TRY(require_step(db.run("UPDATE vault_cleanup_queue SET state = 'failed', attempts = attempts + 1, "
                           "last_error_code = 'vault_secure_storage_write_failed', updated_at = ?3 "
                           "WHERE owner_account_ref = ?1 AND entry_id = ?2",
                           owner, staged.entry_id, at),
                    "Unable to persist Vault create cleanup failure: "));
    // The result stays cleanup_pending while the detail code changes. A repeat of the request then
    // gets vault_secure_storage_write_failed instead of the staging code.
    TRY(require_step(db.run("UPDATE vault_operation_receipts SET result = 'cleanup_pending', "
                           "detail_code = 'vault_secure_storage_write_failed', occurred_at = ?3 "
                           "WHERE owner_account_ref = ?1 AND receipt_id = ?2 AND action = 'create'",
                           owner, staged.receipt_id, at),
                    "Unable to persist Vault create failure receipt: "));
    TRY(require_step(transaction->commit(), "Unable to commit Vault create failure: "));
    return {};
}

}  // namespace

// Runs on error paths too, so a decoded input does not leave its secret text in memory when a
// command is refused early.
CreateVaultEntryInput::~CreateVaultEntryInput() { wipe_secret_text(secret); }

Result<VaultMutationResult> create_vault_entry(VaultCommandContext& context, const CreateVaultEntryInput& input) {
    // All checks on the metadata come before the first database access, so a refused input leaves
    // no receipt and its request id stays unused.
    TRY(validate_vault_request_id(input.request_id));
    const auto label = TRY(validate_vault_text_field("friendly_label", input.friendly_label, kVaultFriendlyLabelMaxBytes));
    TRY(validate_vault_priority(input.priority));
    TRY(validate_vault_sync_policy(input.sync_policy));
    // This path writes the secret to the store on this device, which a mobile-only entry rules
    // out.
    if (input.sync_policy == "mobile-only") return fail("vault_mobile_only_policy_cannot_store_desktop_secret");
    std::optional<VaultProviderDescriptor> named;
    // Resolved before hashing, so the hash uses the resolved provider id and not the text the
    // caller sent.
    if (input.provider) named = TRY(resolve_vault_provider(*input.provider));

    StagedCreate staged;
    // The secret is left out, so two requests that differ only in the secret give the same hash. A
    // provider left to detection is hashed as null, because detection happens only after the
    // replay lookup.
    const nlohmann::json metadata = {
        {"action", "create"},
        {"friendlyLabel", label},
        {"isDefault", input.is_default},
        {"priority", input.priority},
        {"requestedProvider", named ? nlohmann::json(named->provider_id) : nlohmann::json(nullptr)},
        {"syncPolicy", input.sync_policy},
    };
    staged.request_hash = TRY(hash_vault_request_metadata(metadata));
    // The lookup comes before the secret is examined, so repeating a finished request returns its
    // earlier outcome without storing anything again.
    if (auto earlier = TRY(find_vault_operation_receipt(context, input.request_id, staged.request_hash, "create"))) {
        // A create that never stored its secret is not a success to replay: the
        // caller learns the stored failure and retries the clean-up or a new request.
        if (earlier->result == "cleanup_pending") return fail(earlier->detail_code);
        return replay_vault_operation(context, earlier->receipt_id);
    }

    // The trimmed text is what gets measured, used for detection and stored, so a pasted key with
    // a trailing newline is kept without it. A secret of whitespace alone counts as empty.
    const auto secret = trim_unicode_whitespace(input.secret);
    if (secret.empty() || secret.size() > kVaultSecretMaxBytes) return fail("vault_secret_invalid");
    // A named provider is taken as named, whatever the key's form says.
    const auto provider = named ? *named : TRY(detect_vault_provider_from_key(secret));
    const auto capabilities_json = nlohmann::json(provider.capabilities).dump();

    staged.entry_id = new_vault_entry_id();
    staged.secret_ref = new_vault_secret_ref();
    staged.created = vault_timestamp();
    staged.receipt_id = new_vault_receipt_id();
    auto has_active = vault_has_active_entry(context.db, context.owner_account_ref);
    if (!has_active) return fail("Unable to inspect Vault defaults: " + has_active.error());
    // The first active entry of an account becomes the default even when the caller sent isDefault
    // false. With another active entry present, the caller's flag decides.
    staged.becomes_default = input.is_default || !*has_active;

    // Staging has to be committed before the store is touched; if it fails, no secret has been
    // written and there is nothing to undo.
    TRY(stage_created_entry(context, input, provider, label, capabilities_json, staged));
    if (auto written = context.store.write_secret(kVaultProviderSecretService, staged.secret_ref, secret); !written) {
        // If recording the failure fails as well, both messages are joined, so the storage error
        // that came first is not lost.
        if (auto recorded = record_vault_create_write_failure(context, staged); !recorded)
            return fail(written.error() + "; " + recorded.error());
        return fail(written.error());
    }
    // A failed activation closes nothing in the queue, so the pending row from staging still names
    // the secret. That is why the delete below may fail without changing the answer: the
    // activation error is the one returned.
    if (auto activated = activate_created_vault_entry(context, input, staged); !activated) {
        (void)context.store.delete_secret(kVaultProviderSecretService, staged.secret_ref);
        return fail(activated.error());
    }
    // The answer is built from the receipt that activation has just finalised.
    return vault_mutation_result(context, staged.receipt_id);
}

}  // namespace orvel
