#include "vault/vault_results.h"

#include <vector>

#include "core/json_record_writer.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_snapshot.h"

namespace orvel {
namespace {

template <class T, class Encode>
std::string list_text(const std::vector<T>& items, Encode encode) {
    std::vector<std::string> elements;
    elements.reserve(items.size());
    for (const auto& item : items) elements.push_back(encode(item));
    return json_array_text(elements);
}

std::string encode_receipt(const VaultOperationReceipt& receipt) {
    return JsonRecordWriter()
        .text("receiptId", receipt.receipt_id)
        .text("requestId", receipt.request_id)
        .text("action", receipt.action)
        .optional_text("entryId", receipt.entry_id)
        .optional_text("providerId", receipt.provider_id)
        .text("result", receipt.result)
        .text("detailCode", receipt.detail_code)
        .text("occurredAt", receipt.occurred_at)
        .finish();
}

std::string encode_candidate(const VaultLegacyCandidate& candidate) {
    return JsonRecordWriter()
        .text("quarantineId", candidate.quarantine_id)
        .text("providerId", candidate.provider_id)
        .text("providerLabel", candidate.provider_label)
        .text("credentialKind", candidate.credential_kind)
        .text("ownership", candidate.ownership)
        .text("status", candidate.status)
        .text("updatedAt", candidate.updated_at)
        .finish();
}

}  // namespace

std::string encode_vault_entry_view(const VaultEntry& entry) {
    return JsonRecordWriter()
        .text("entryId", entry.entry_id)
        .text("providerId", entry.provider_id)
        .text("providerLabel", entry.provider_label)
        .text("friendlyLabel", entry.friendly_label)
        .text("credentialKind", entry.credential_kind)
        .integer("priority", entry.priority)
        .boolean("isDefault", entry.is_default)
        .text("healthState", entry.health_state)
        .text_list("capabilities", entry.capabilities)
        .text("quotaState", entry.quota_state)
        .optional_text("quotaDetail", entry.quota_detail)
        .text("deviceId", entry.device_id)
        .text("deviceAvailability", entry.device_availability)
        .text("syncPolicy", entry.sync_policy)
        .text("secretSyncState", entry.secret_sync_state)
        .text("status", entry.status)
        .integer("revision", entry.revision)
        .optional_text("lastVerifiedAt", entry.last_verified_at)
        .text("createdAt", entry.created_at)
        .text("updatedAt", entry.updated_at)
        .text("source", entry.source)
        .text("localSecretState", entry.local_secret_state)
        .finish();
}

std::string encode_vault_snapshot(const VaultSnapshot& snapshot) {
    return JsonRecordWriter()
        .text("accountRef", snapshot.account_ref)
        .text("deviceId", snapshot.device_id)
        .raw("localEntries", list_text(snapshot.local_entries, encode_vault_entry_view))
        .raw("remoteMetadata", list_text(snapshot.remote_metadata, encode_vault_entry_view))
        .raw("receipts", list_text(snapshot.receipts, encode_receipt))
        .raw("legacyCandidates", list_text(snapshot.legacy_candidates, encode_candidate))
        .integer("cleanupPendingCount", snapshot.cleanup_pending_count)
        .boolean("metadataSyncSupported", true)
        .boolean("secretSyncSupported", false)
        .text("secretSyncMessage", kVaultSecretSyncMessage)
        .text("updatedAt", snapshot.updated_at)
        .finish();
}

std::string encode_vault_mutation_result(const VaultMutationResult& result) {
    return JsonRecordWriter()
        .raw("snapshot", encode_vault_snapshot(result.snapshot))
        .text("receiptId", result.receipt_id)
        .boolean("idempotent", result.idempotent)
        .finish();
}

std::string encode_vault_reveal_result(VaultRevealedSecret& revealed) {
    auto text = JsonRecordWriter()
                    .text("entryId", revealed.entry_id)
                    .text("providerId", revealed.provider_id)
                    .text("value", revealed.value)
                    .finish();
    wipe_secret_text(revealed.value);
    return text;
}

std::string encode_vault_lock_state(bool unlocked) { return JsonRecordWriter().boolean("unlocked", unlocked).finish(); }

}  // namespace orvel
