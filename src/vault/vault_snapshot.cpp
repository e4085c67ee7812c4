/*
 * Builds an owner's vault snapshot from separate reads: local entries, metadata from other
 * devices, recent receipts, legacy candidates and the count of pending cleanups. Each read takes
 * the database and the owner from the command context, and the first failure ends the whole
 * snapshot, so a partial one is never returned. Rows are decoded and then checked or completed
 * before they join a list. The two mutation results wrap a fresh snapshot and differ only in their
 * last flag.
 */
#include "vault/vault_snapshot.h"

#include <fmt/format.h>

#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Lists the default entry first, then lower priority numbers; entry_id comes last so that ties
// keep a fixed order. Only tombstoned rows are left out, so an entry in cleanup_pending still
// appears. One row that cannot be decoded fails the list.
Result<std::vector<VaultEntry>> read_local_entries(VaultCommandContext& context) {
    const std::string sql = fmt::format(
        "SELECT {} FROM vault_entries WHERE owner_account_ref = ?1 AND status <> 'tombstoned' "
        "ORDER BY is_default DESC, priority, provider_id, friendly_label, entry_id",
        kVaultEntryColumns);
    auto statement = context.db.prepare_cached(sql);
    if (!statement) return fail("Unable to read Vault entries: " + statement.error());
    if (auto bound = statement->bind_all(context.owner_account_ref); !bound)
        return fail("Unable to read Vault entries: " + bound.error());
    std::vector<VaultEntry> entries;
    while (true) {
        auto stepped = statement->step();
        if (!stepped) return fail("Unable to read Vault entries: " + stepped.error());
        // A successful step that yields false means there are no more rows.
        if (!*stepped) break;
        auto row = decode_vault_entry_row(*statement);
        if (!row) return fail("Unable to read Vault entry: " + row.error());
        entries.push_back(TRY(finish_local_vault_entry(std::move(*row))));
    }
    return entries;
}

// GCC 12 at -O2, once this is inlined, takes the moved result's list for unset on the
// failure path (-Wmaybe-uninitialized), where only the error text is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<std::vector<VaultOperationReceipt>> read_recent_receipts(VaultCommandContext& context) {
    // Keeps the newest 100 receipts: with 130 stored, the 30 oldest are left out. receipt_id
    // settles equal times, and the order matches the index vault_receipts_recent.
    auto rows = context.db.query_all(
        "SELECT receipt_id, request_id, action, entry_id, provider_id, result, detail_code, occurred_at "
        "FROM vault_operation_receipts WHERE owner_account_ref = ?1 "
        "ORDER BY occurred_at DESC, receipt_id DESC LIMIT ?2",
        [](const db::Statement& r) {
            return VaultOperationReceipt{r.column_text(0),          r.column_text(1),
                                         r.column_text(2),          r.column_optional_text(3),
                                         r.column_optional_text(4), r.column_text(5),
                                         r.column_text(6),          r.column_text(7)};
        },
        context.owner_account_ref, std::int64_t{100});
    return with_error_prefix(std::move(rows), "Unable to read Vault receipts: ");
}
#pragma GCC diagnostic pop

}  // namespace

Result<std::vector<VaultEntry>> read_remote_vault_metadata(VaultCommandContext& context) {
    // The row callback returns a plain value and cannot report a parse error, so the capabilities
    // text travels beside the entry until the loop below can fail properly.
    struct Row {
        VaultEntry entry;
        std::string capabilities_json;
    };
    auto rows = context.db.query_all(
        "SELECT source_device_id, entry_id, provider_id, provider_label, friendly_label, credential_kind, priority, "
        "is_default, health_state, capabilities_json, quota_state, device_availability, sync_policy, status, "
        "revision, updated_at FROM vault_remote_metadata_projection "
        "WHERE owner_account_ref = ?1 AND status <> 'tombstoned' "
        "ORDER BY source_device_id, is_default DESC, priority, provider_id, entry_id",
        [](const db::Statement& r) {
            Row row;
            auto& e = row.entry;
            // Column numbers follow the SELECT list, so a column inserted there shifts each number
            // after it.
            e.device_id = r.column_text(0);
            e.entry_id = r.column_text(1);
            e.provider_id = r.column_text(2);
            e.provider_label = r.column_text(3);
            e.friendly_label = r.column_text(4);
            e.credential_kind = r.column_text(5);
            e.priority = r.column_int64(6);
            e.is_default = r.column_int64(7) == 1;
            e.health_state = r.column_text(8);
            row.capabilities_json = r.column_text(9);
            e.quota_state = r.column_text(10);
            e.device_availability = r.column_text(11);
            e.sync_policy = r.column_text(12);
            e.status = r.column_text(13);
            e.revision = r.column_int64(14);
            e.updated_at = r.column_text(15);
            // The projection table has no creation time, so the update time stands in. The three
            // fixed words below have no column either: they mark the row as metadata whose secret
            // is not on this device.
            e.created_at = e.updated_at;
            e.secret_sync_state = "unavailable";
            e.source = "remote-metadata";
            e.local_secret_state = "metadata-only";
            return row;
        },
        context.owner_account_ref);
    if (!rows) return fail("Unable to read remote Vault metadata: " + rows.error());
    std::vector<VaultEntry> entries;
    for (auto& row : *rows) {
        // These values originate on other devices, so they are checked again on reading. The first
        // bad row fails the list, and with it the snapshot.
        TRY(validate_vault_device_id(row.entry.device_id));
        TRY(validate_vault_sync_entry_id(row.entry.entry_id));
        TRY(validate_vault_text_field("provider_label", row.entry.provider_label, kVaultProviderLabelMaxBytes));
        // Labels received from paired devices are accepted up to the synced limit.
        TRY(validate_vault_text_field("friendly_label", row.entry.friendly_label, kVaultSyncedFriendlyLabelMaxBytes));
        row.entry.capabilities = TRY(parse_vault_capabilities_json(row.capabilities_json));
        entries.push_back(std::move(row.entry));
    }
    return entries;
}

Result<std::vector<VaultLegacyCandidate>> list_vault_legacy_candidates(VaultCommandContext& context) {
    struct Row {
        VaultLegacyCandidate candidate;
        std::optional<std::string> legacy_owner;
    };
    // Offers pending candidates that have no recorded owner or belong to this account; those of
    // another account stay hidden. "IS NULL" sorts as 0 or 1, which puts the account's own
    // candidates first.
    auto rows = context.db.query_all(
        "SELECT quarantine_id, provider_id, provider_label, credential_kind, legacy_owner_account_ref, status, "
        "updated_at FROM vault_legacy_quarantine WHERE status = 'pending_claim' "
        "AND (legacy_owner_account_ref IS NULL OR legacy_owner_account_ref = ?1) "
        "ORDER BY legacy_owner_account_ref IS NULL, provider_id, quarantine_id",
        [](const db::Statement& r) {
            return Row{{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3), {}, r.column_text(5),
                        r.column_text(6)},
                       r.column_optional_text(4)};
        },
        context.owner_account_ref);
    if (!rows) return fail("Unable to read legacy Vault candidate: " + rows.error());
    std::vector<VaultLegacyCandidate> candidates;
    for (auto& row : *rows) {
        TRY(validate_vault_legacy_id(row.candidate.quarantine_id));
        TRY(validate_vault_text_field("provider_label", row.candidate.provider_label, kVaultProviderLabelMaxBytes));
        // An empty optional never equals a string, so a null owner takes the second word. For
        // "account.7", a row owned by "account.7" is this account's and a null one needs
        // confirmation. Two words are enough only because the query has already dropped other
        // accounts' rows.
        row.candidate.ownership = row.legacy_owner == context.owner_account_ref ? "this-account-unclaimed"
                                                                                : "unowned-needs-confirmation";
        candidates.push_back(std::move(row.candidate));
    }
    return candidates;
}

// Opens no transaction itself, so the parts are sure to match each other only if the caller holds
// one across the call.
Result<VaultSnapshot> read_vault_snapshot(VaultCommandContext& context) {
    VaultSnapshot snapshot;
    snapshot.account_ref = context.owner_account_ref;
    snapshot.device_id = context.device_id;
    snapshot.local_entries = TRY(read_local_entries(context));
    snapshot.remote_metadata = TRY(read_remote_vault_metadata(context));
    snapshot.receipts = TRY(read_recent_receipts(context));
    snapshot.legacy_candidates = TRY(list_vault_legacy_candidates(context));
    snapshot.cleanup_pending_count = TRY(with_error_prefix(count_pending_vault_cleanups(context.db, context.owner_account_ref),
                                                     "Unable to read Vault cleanup state: "));
    // Records when the snapshot was built, not when an entry last changed.
    snapshot.updated_at = vault_timestamp();
    return snapshot;
}

// Does not look the receipt up: the caller must already have matched the request to it. The
// snapshot shows the vault as it is now, which may differ from what the first run returned.
Result<VaultMutationResult> replay_vault_operation(VaultCommandContext& context, std::string receipt_id) {
    return VaultMutationResult{TRY(read_vault_snapshot(context)), std::move(receipt_id), true};
}

// Call this after the change and its receipt are written, since the snapshot is read here and
// would miss later rows.
Result<VaultMutationResult> vault_mutation_result(VaultCommandContext& context, std::string receipt_id) {
    return VaultMutationResult{TRY(read_vault_snapshot(context)), std::move(receipt_id), false};
}

}  // namespace orvel
