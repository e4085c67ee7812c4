// Deleting an entry and retrying a credential clean-up: a durable intent first,
// then the credential store, then the outcome, so no secret is ever lost track of.
#include <limits>

#include <nlohmann/json.hpp>

#include "vault/vault_entry_operations.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// A claimed legacy credential may still be the provider connection's secret (or
// another row's): deleting it would break that side, so such a locator is left in
// place and the clean-up completes as if deleted. A store failure is false.
bool delete_unshared_secret(VaultCommandContext& context, const VaultEntry& entry, std::string_view service,
                            std::string_view locator, std::string& error) {
    // The entry's own id goes into the check so that its own row doesn't count as another holder.
    // When delete_vault_entry gets here the row is still cleanup_pending, and without that
    // exclusion it would keep its own secret alive.
    auto shared =
        is_vault_secret_locator_shared(context.db, context.owner_account_ref, entry.entry_id, service, locator);
    // A failed check returns false like a failed store delete, but also fills error, which is
    // non-empty because of its fixed prefix. Callers must look at error before they use the return
    // value, otherwise a database fault would be recorded as a credential store failure.
    if (!shared) {
        error = "Unable to read Vault cleanup state: " + shared.error();
        return false;
    }
    if (*shared) return true;
    // The store's error text is dropped here; the queue row later records a fixed error code
    // instead.
    return context.store.delete_secret(service, locator).has_value();
}

struct CleanupOutcome {
    std::string result;
    std::string detail_code;
};

// The outcome transaction shared by delete and retry: tombstone or failed attempt, then the receipt.
struct OutcomeTexts {
    // Callers fill this struct by position, so the order of these members is part of the contract.
    // The first six are prefixes for error messages, one per step. The members are views, so they
    // must point to text that outlives the call, as the string literals passed here do.
    std::string_view begin, finalize, tombstone, close, failure, commit;
    std::string_view deleted_detail;
};

// Runs after the credential store has been called and writes what happened in a single
// transaction: the entry status, the tombstone, the queue row and the receipt. A TRY that fails
// leaves before the commit, so a receipt can't be stored for an outcome that was not. A failed
// secret deletion is a recorded outcome and not an error, so this still returns success for it.
Status record_cleanup_outcome(VaultCommandContext& context, const VaultEntry& entry, std::int64_t tombstone_revision,
                              bool secret_gone, std::string_view request_hash,
                              const VaultOperationReceipt& receipt_base, const OutcomeTexts& texts,
                              bool revoke_on_tombstone) {
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    const auto& at = receipt_base.occurred_at;
    auto transaction = db::Transaction::deferred(db);
    // Confirms that the transaction began; the commit at the end dereferences it without another
    // check.
    TRY(require_step(transaction, texts.begin));
    VaultOperationReceipt receipt = receipt_base;
    if (secret_gone) {
        // Delete has already set health_state and is_default in its staging step, so it needs just
        // the status change; retry sets them again. Both variants match rows in cleanup_pending,
        // so for an entry that is already tombstoned the update touches nothing and the steps
        // below still run.
        const char* finalize =
            revoke_on_tombstone
                ? "UPDATE vault_entries SET status = 'tombstoned', health_state = 'revoked', is_default = 0, "
                  "updated_at = ?3 WHERE owner_account_ref = ?1 AND entry_id = ?2 AND status = 'cleanup_pending'"
                : "UPDATE vault_entries SET status = 'tombstoned', updated_at = ?3 "
                  "WHERE owner_account_ref = ?1 AND entry_id = ?2 AND status = 'cleanup_pending'";
        TRY(require_step(db.run(finalize, owner, entry.entry_id, at), texts.finalize));
        // The upsert lets a retry write the tombstone again. The stored revision can't go down:
        // with 7 in the table and 5 coming in, max keeps 7, while the provider, device and time
        // take the new values.
        TRY(require_step(
            db.run("INSERT INTO vault_tombstones (owner_account_ref, entry_id, provider_id, source_device_id, "
                   "revision, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                   "ON CONFLICT (owner_account_ref, entry_id) DO UPDATE SET provider_id = excluded.provider_id, "
                   "source_device_id = excluded.source_device_id, deleted_at = excluded.deleted_at, "
                   "revision = max(vault_tombstones.revision, excluded.revision)",
                   owner, entry.entry_id, entry.provider_id, context.device_id, tombstone_revision, at),
            texts.tombstone));
        // Staging inserts the row with attempts at 0, so a failed delete followed by a successful
        // retry ends with attempts at 2 and the error code cleared.
        TRY(require_step(db.run("UPDATE vault_cleanup_queue SET state = 'complete', attempts = attempts + 1, "
                               "last_error_code = NULL, updated_at = ?3 "
                               "WHERE owner_account_ref = ?1 AND entry_id = ?2",
                               owner, entry.entry_id, at),
                        texts.close));
        receipt.result = "deleted";
        receipt.detail_code = std::string(texts.deleted_detail);
    } else {
        // The entry row is left alone and stays cleanup_pending. Together with the queue state
        // 'failed' this is a combination that retry_vault_cleanup accepts.
        TRY(require_step(db.run("UPDATE vault_cleanup_queue SET state = 'failed', attempts = attempts + 1, "
                               "last_error_code = 'vault_secure_storage_delete_failed', updated_at = ?3 "
                               "WHERE owner_account_ref = ?1 AND entry_id = ?2",
                               owner, entry.entry_id, at),
                        texts.failure));
        receipt.result = "cleanup_pending";
        receipt.detail_code = "vault_keyring_cleanup_retry_required";
    }
    // Written in the same transaction as the outcome, so a repeat of the request id after the
    // commit finds the receipt and is replayed.
    TRY(insert_vault_operation_receipt(db, owner, request_hash, receipt));
    TRY(require_step(transaction->commit(), texts.commit));
    return {};
}

}  // namespace

// Works in three stages: commit the intent to delete, call the credential store with no
// transaction of its own open, then commit the outcome. The caller gets a result even if the store
// refused; the receipt then says cleanup_pending and retry_vault_cleanup can finish the work.
Result<VaultMutationResult> delete_vault_entry(VaultCommandContext& context, const EntryRevisionInput& input) {
    TRY(validate_vault_request_id(input.request_id));
    TRY(validate_vault_entry_id(input.entry_id));
    // The expected revision is part of the hash, so reusing a request id with a different revision
    // is refused as changed metadata instead of being replayed.
    const auto request_hash = TRY(hash_vault_request_metadata(
        {{"action", "delete"}, {"entryId", input.entry_id}, {"expectedRevision", input.expected_revision}}));
    // This must come before the status check: after a first successful run the entry is no longer
    // active, and a repeated request would fail there instead of getting its earlier result.
    if (auto earlier = TRY(find_vault_operation_receipt(context, input.request_id, request_hash, "delete")))
        return replay_vault_operation(context, earlier->receipt_id);
    const auto entry = TRY(read_vault_entry(context, input.entry_id));
    if (entry.status != "active" || entry.revision != input.expected_revision) return fail(kVaultEntryRevisionOrStatusChanged);

    const auto staged_at = vault_timestamp();
    // Adding one to the largest 64-bit value would be signed overflow, which is undefined in C++,
    // so the limit is tested before the addition.
    if (entry.revision == std::numeric_limits<std::int64_t>::max()) return fail("vault_entry_revision_exhausted");
    const std::int64_t new_revision = entry.revision + 1;
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    {
        // The block ends the transaction's lifetime before the credential store is called.
        auto transaction = db::Transaction::deferred(db);
        TRY(require_step(transaction, "Unable to begin Vault deletion: "));
        // The WHERE clause repeats the status and revision test inside the transaction. With
        // expected revision 4, the row must still be active at 4 and moves to 5.
        TRY(require_step(db.run("UPDATE vault_entries SET status = 'cleanup_pending', health_state = 'revoked', "
                               "is_default = 0, revision = ?4, deleted_at = ?5, updated_at = ?5 "
                               "WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
                               owner, input.entry_id, input.expected_revision, new_revision, staged_at),
                        "Unable to stage Vault deletion: "));
        // No changed row means the entry moved on after it was read. Returning here skips the
        // commit, so no clean-up is queued for it.
        if (db.changes() != 1) return fail(kVaultEntryRevisionOrStatusChanged);
        // The locator is copied into the queue so that a retry can compare it with the entry's. If
        // a queue row exists already it goes back to pending with the new locator, but keeps its
        // attempts and created_at.
        TRY(require_step(
            db.run("INSERT INTO vault_cleanup_queue (owner_account_ref, entry_id, secret_service, secret_ref, state, "
                   "attempts, last_error_code, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, NULL, ?5, ?5) "
                   "ON CONFLICT (owner_account_ref, entry_id) DO UPDATE SET secret_service = excluded.secret_service, "
                   "secret_ref = excluded.secret_ref, state = 'pending', last_error_code = NULL, "
                   "updated_at = excluded.updated_at",
                   owner, input.entry_id, entry.secret_service, entry.secret_ref, staged_at),
            "Unable to stage Vault cleanup: "));
        // From this commit on, an interruption leaves the entry cleanup_pending and the queue row
        // pending, which a retry can pick up.
        TRY(require_step(transaction->commit(), "Unable to commit Vault deletion intent: "));
    }

    std::string shared_error;
    const bool secret_gone = delete_unshared_secret(context, entry, entry.secret_service, entry.secret_ref, shared_error);
    // The share check failed, so nothing was deleted and no receipt is written. The committed
    // intent stays in place for retry_vault_cleanup.
    if (!shared_error.empty()) return fail(shared_error);
    // The two empty strings are result and detail_code, which record_cleanup_outcome fills in on
    // its own copy.
    const VaultOperationReceipt receipt{new_vault_receipt_id(), input.request_id, "delete", input.entry_id,
                                        entry.provider_id,      "",               "",       vault_timestamp()};
    // The entry was read before staging and still holds the old revision, so the raised one is
    // passed separately for the tombstone.
    TRY(record_cleanup_outcome(context, entry, new_revision, secret_gone, request_hash, receipt,
                               {"Unable to record Vault deletion: ", "Unable to finalize Vault tombstone: ",
                                "Unable to persist Vault tombstone: ", "Unable to close Vault cleanup: ",
                                "Unable to persist Vault cleanup failure: ", "Unable to commit Vault deletion result: ",
                                "vault_secret_deleted_and_tombstoned"},
                               false));
    return vault_mutation_result(context, receipt.receipt_id);
}

// Takes up a deletion whose intent was committed but whose secret may still be in the store. It
// can be called again after another failure, with a new request id for each new attempt, since a
// known id replays the earlier receipt.
Result<VaultMutationResult> retry_vault_cleanup(VaultCommandContext& context, const RetryVaultCleanupInput& input) {
    TRY(validate_vault_request_id(input.request_id));
    TRY(validate_vault_entry_id(input.entry_id));
    const auto request_hash =
        TRY(hash_vault_request_metadata({{"action", "retry-cleanup"}, {"entryId", input.entry_id}}));
    if (auto earlier = TRY(find_vault_operation_receipt(context, input.request_id, request_hash, "retry-cleanup")))
        return replay_vault_operation(context, earlier->receipt_id);
    const auto entry = TRY(read_vault_entry(context, input.entry_id));
    // The outer result reports a database error and the inner optional a missing queue row; the
    // two get different error texts.
    auto target = read_vault_cleanup_secret_locator(context.db, context.owner_account_ref, input.entry_id);
    if (!target) return fail("Unable to read Vault cleanup target: " + target.error());
    if (!*target) return fail("vault_cleanup_target_not_found_for_account");
    const auto& intent = **target;
    // The queue and the entry must name the same secret. If they differ, going on could delete a
    // credential that doesn't belong to this entry.
    if (intent.secret_service != entry.secret_service || intent.secret_ref != entry.secret_ref)
        return fail("vault_cleanup_target_binding_invalid");

    bool secret_gone = false;
    // Both states are open work: pending means the intent was stored without an outcome, failed
    // means the store refused an earlier attempt.
    if (entry.status == "cleanup_pending" && (intent.state == "pending" || intent.state == "failed")) {
        std::string shared_error;
        secret_gone = delete_unshared_secret(context, entry, intent.secret_service, intent.secret_ref, shared_error);
        if (!shared_error.empty()) return fail(shared_error);
    } else if (entry.status == "tombstoned" && intent.state == "complete") {
        // The clean-up is already done, so the store is not called again. The request still gets a
        // receipt of its own, and the queue's attempts rise by one.
        secret_gone = true;
    } else {
        // Other pairs are refused, such as an active entry or a tombstoned one whose queue row is
        // not complete.
        return fail("vault_cleanup_target_not_pending");
    }

    const VaultOperationReceipt receipt{new_vault_receipt_id(), input.request_id, "retry-cleanup", input.entry_id,
                                        entry.provider_id,      "",               "",              vault_timestamp()};
    // An entry staged by delete_vault_entry already carries the raised revision, so it is passed
    // on without adding one.
    TRY(record_cleanup_outcome(context, entry, entry.revision, secret_gone, request_hash, receipt,
                               {"Unable to begin Vault cleanup retry: ", "Unable to finalize Vault cleanup retry: ",
                                "Unable to persist Vault cleanup tombstone: ", "Unable to close Vault cleanup retry: ",
                                "Unable to persist Vault cleanup retry failure: ",
                                "Unable to commit Vault cleanup retry: ", "vault_keyring_cleanup_completed"},
                               true));
    return vault_mutation_result(context, receipt.receipt_id);
}

}  // namespace orvel
