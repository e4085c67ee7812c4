/*
 * Applies vault metadata sent by a paired device to local tables. import_remote_vault_sync_events
 * turns each envelope into a one-record batch for apply_remote_vault_sync_projection, which
 * validates it, checks the sender's authority, looks for an earlier receipt and only then writes.
 * The entries, tombstones and receipt of one request share a transaction, entries first, so that a
 * tombstone can remove an entry written just before it. Revisions settle conflicts: a stored row
 * gives way only to a higher one, and a tombstone beats an entry of equal revision.
 */
#include "vault/vault_sync_apply.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_secret_store.h"
#include "vault/vault_snapshot.h"
#include "vault/vault_sync_events.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Parses with exceptions turned off: malformed text yields a discarded value, which is not an
// array and takes the same error path as an object or number. An empty array succeeds with an
// empty list, while one non-text item, as in ["a", 1], fails the whole list.
Result<std::vector<std::string>> json_text_list(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_array()) return fail("not an array");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return fail("not an array of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Succeeds once a joined row carries sync.push in both its trust and its session scopes; a scope
// held by one side alone grants nothing. A row whose scopes cannot be parsed ends the search with
// its own error, even if a later row would have matched.
Status check_sync_push_authority(VaultCommandContext& context, const VaultSyncDelivery& delivery, const Clock& clock) {
    auto statement = context.db.prepare_cached(
        "SELECT trusted.scopes_json, session.scopes_json FROM ombrel_trusted_devices AS trusted "
        "JOIN ombrel_device_sessions AS session ON session.owner_account_ref = trusted.owner_account_ref "
        "AND session.trust_id = trusted.trust_id "
        "WHERE trusted.owner_account_ref = ?1 AND trusted.device_id = ?2 AND trusted.state = 'trusted' "
        "AND trusted.revoked_at IS NULL AND session.session_id = ?3 AND session.revoked_at IS NULL "
        "AND session.expires_at > ?4");
    if (!statement) return fail("Unable to verify Vault sync trust: " + statement.error());
    // Compared with expires_at as text, which follows time order only while the stored expiry uses
    // the same UTC form. A session that expires exactly now no longer counts.
    const auto now = format_rfc3339_utc_millis(clock.now());
    if (auto bound = statement->bind_all(context.owner_account_ref, delivery.device_id, delivery.session_id, now);
        !bound)
        return fail("Unable to verify Vault sync session: " + bound.error());
    const auto contains_push = [](const std::vector<std::string>& scopes) {
        return std::ranges::find(scopes, "sync.push") != scopes.end();
    };
    // Starts as a refusal, so a query without rows, or with rows that lack the scope, ends
    // unauthorized.
    Status outcome = fail("vault_sync_authenticated_session_not_authorized");
    while (true) {
        auto stepped = statement->step();
        if (!stepped) {
            outcome = fail("Unable to verify Vault sync session: " + stepped.error());
            break;
        }
        if (!*stepped) break;
        const auto trusted = json_text_list(statement->column_text(0));
        if (!trusted) {
            outcome = fail("vault_sync_trust_scopes_invalid");
            break;
        }
        const auto session = json_text_list(statement->column_text(1));
        if (!session) {
            outcome = fail("vault_sync_session_scopes_invalid");
            break;
        }
        if (contains_push(*trusted) && contains_push(*session)) {
            outcome = {};
            break;
        }
    }
    // The loop leaves by break, not return, so that each exit reaches this reset; the cached
    // statement would otherwise stay on its current row.
    statement->reset();
    return outcome;
}

// Works on its own copy and fixes the order of the lists, so that capabilities sent as [b, a] and
// later as [a, b] lead to the same request hash. It also orders the writes: for one entry id,
// revision 3 is applied before revision 4.
VaultSyncProjection normalized(VaultSyncProjection projection) {
    for (auto& entry : projection.entries) {
        std::ranges::sort(entry.capabilities);
        std::ranges::sort(entry.availability);
    }
    std::ranges::sort(projection.entries, [](const auto& a, const auto& b) {
        return std::tie(a.entry_id, a.revision) < std::tie(b.entry_id, b.revision);
    });
    std::ranges::sort(projection.tombstones, [](const auto& a, const auto& b) {
        return std::tie(a.entry_id, a.revision) < std::tie(b.entry_id, b.revision);
    });
    return projection;
}

// Rows are keyed by account, source device and entry id, so one entry id sent by two devices makes
// two rows. An outdated entry is no error: it changes nothing and returns success.
Status apply_entry(VaultCommandContext& context, const VaultSyncProjection& projection,
                   const VaultSyncMetadataEntry& entry) {
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    auto tombstone = db.query_optional(
        "SELECT revision FROM vault_tombstones WHERE owner_account_ref = ?1 AND entry_id = ?2",
        [](const db::Statement& r) { return r.column_int64(0); }, owner, entry.entry_id);
    if (!tombstone) return fail("Unable to inspect Vault tombstone: " + tombstone.error());
    // The lookup ignores the device, and equal revisions go to the tombstone: with one stored at
    // 5, an entry at 5 is dropped and an entry at 6 goes on.
    if (*tombstone && **tombstone >= entry.revision) return {};
    const auto provider = TRY(resolve_vault_provider(entry.provider));
    const auto sync_policy = TRY(normalize_vault_sync_policy(entry.sync_policy));
    const auto health = TRY(map_vault_sync_health_state(entry.health_state));
    const auto status = TRY(map_vault_sync_status(entry.status));
    const bool is_default = entry.selection_role == "default";
    const auto capabilities_json = nlohmann::json(entry.capabilities).dump();
    // The closing WHERE guards only the update branch: a first insert goes through, while a row
    // stored at revision 4 is left alone by an incoming 3 or 4.
    TRY(require_step(
        db.run("INSERT INTO vault_remote_metadata_projection (owner_account_ref, source_device_id, entry_id, "
               "provider_id, provider_label, friendly_label, credential_kind, priority, is_default, health_state, "
               "capabilities_json, quota_state, device_availability, sync_policy, status, revision, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'remote_metadata_only', ?13, ?14, ?15, "
               "?16) ON CONFLICT(owner_account_ref, source_device_id, entry_id) DO UPDATE SET "
               "provider_id = excluded.provider_id, provider_label = excluded.provider_label, "
               "friendly_label = excluded.friendly_label, credential_kind = excluded.credential_kind, "
               "priority = excluded.priority, is_default = excluded.is_default, "
               "health_state = excluded.health_state, capabilities_json = excluded.capabilities_json, "
               "quota_state = excluded.quota_state, device_availability = excluded.device_availability, "
               "sync_policy = excluded.sync_policy, status = excluded.status, revision = excluded.revision, "
               "updated_at = excluded.updated_at "
               "WHERE excluded.revision > vault_remote_metadata_projection.revision",
               owner, projection.source_device_id, entry.entry_id, provider.provider_id, provider.provider_label,
               entry.label, entry.key_kind == "oauth-token" ? "oauth" : "api_key", entry.priority, is_default ? 1 : 0,
               health, capabilities_json, entry.quota_state, sync_policy, status, entry.revision, entry.updated_at),
        "Unable to apply remote Vault metadata: "));
    // changes() has to be read directly after the upsert: it is 0 when the revision guard held the
    // row back, so a stale entry marked default cannot clear the default set by a newer one. Only
    // rows of the same source device are cleared; each device keeps its own default.
    if (is_default && db.changes() == 1)
        TRY(require_step(db.run("UPDATE vault_remote_metadata_projection SET is_default = 0 WHERE "
                                "owner_account_ref = ?1 AND source_device_id = ?2 AND entry_id <> ?3 AND "
                                "is_default = 1",
                                owner, projection.source_device_id, entry.entry_id),
                         "Unable to reconcile remote Vault default selection: "));
    return {};
}

// Removes the sender's copy, then records the deletion so that apply_entry can turn away an older
// entry arriving later. The record is made even if no row was there to delete, which covers a
// tombstone that overtakes its entry.
Status apply_tombstone(VaultCommandContext& context, const VaultSyncProjection& projection,
                       const VaultSyncTombstone& tombstone) {
    auto& db = context.db;
    const auto& owner = context.owner_account_ref;
    TRY(require_step(db.run("DELETE FROM vault_remote_metadata_projection WHERE owner_account_ref = ?1 AND "
                            "source_device_id = ?2 AND entry_id = ?3 AND revision <= ?4",
                            owner, projection.source_device_id, tombstone.entry_id, tombstone.revision),
                     "Unable to apply remote Vault tombstone: "));
    // One tombstone is kept per account and entry id, and it only moves forward: after revision 7,
    // another at 6 leaves the stored provider, device and time as they were.
    TRY(require_step(db.run("INSERT INTO vault_tombstones (owner_account_ref, entry_id, provider_id, "
                            "source_device_id, revision, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                            "ON CONFLICT(owner_account_ref, entry_id) DO UPDATE SET "
                            "provider_id = excluded.provider_id, source_device_id = excluded.source_device_id, "
                            "revision = excluded.revision, deleted_at = excluded.deleted_at "
                            "WHERE excluded.revision > vault_tombstones.revision",
                            owner, tombstone.entry_id, tombstone.provider_id, projection.source_device_id,
                            tombstone.revision, tombstone.deleted_at),
                     "Unable to retain remote Vault tombstone: "));
    return {};
}

// The apply reads and writes no secret; a snapshot never asks for one.
class NoVaultSecrets final : public VaultCredentialStore {
public:
    Status write_secret(std::string_view, std::string_view, std::string_view) override {
        return fail(std::string(kVaultSecureStorageUnavailable));
    }
    Result<std::string> read_secret(std::string_view, std::string_view) override {
        return fail(std::string(kVaultSecureStorageUnavailable));
    }
    Status delete_secret(std::string_view, std::string_view) override {
        return fail(std::string(kVaultSecureStorageUnavailable));
    }
};

}  // namespace

// Trust is checked before the receipt lookup, so a replay also needs a live session with the push
// scope; knowing an earlier request id is not enough to get its result.
Result<VaultMutationResult> apply_remote_vault_sync_projection(VaultCommandContext& context,
                                                               std::string_view request_id,
                                                               const VaultSyncProjection& projection,
                                                               const VaultSyncDelivery& delivery, const Clock& clock) {
    TRY(validate_vault_request_id(request_id));
    TRY(validate_vault_sync_projection(projection, context.owner_account_ref));
    if (projection.source_device_id == context.device_id) return fail("vault_sync_source_must_be_remote");
    TRY(validate_vault_request_id(delivery.delivery_id));
    // The projection names its own source, and that claim must match the device that delivered it;
    // otherwise one paired device could change rows filed under another.
    if (delivery.device_id != projection.source_device_id) return fail("vault_sync_authenticated_device_mismatch");
    TRY(validate_vault_request_id(delivery.session_id));
    TRY(check_sync_push_authority(context, delivery, clock));

    const auto sorted = normalized(projection);
    const auto request_hash = TRY(hash_vault_request_metadata(
        {{"action", "apply-sync-metadata"}, {"projection", VaultSyncProjection_value(sorted)}}));
    if (auto earlier = TRY(find_vault_operation_receipt(context, request_id, request_hash, "apply-sync-metadata")))
        return replay_vault_operation(context, earlier->receipt_id);

    const auto now = format_rfc3339_utc_millis(clock.now());
    const auto receipt_id = new_vault_receipt_id();
    {
        // Immediate: a concurrent writer makes this wait for the busy timeout
        // instead of failing the first write of a read-then-write transaction.
        auto transaction = db::Transaction::immediate(context.db);
        TRY(require_step(transaction, "Unable to begin Vault metadata sync: "));
        for (const auto& entry : sorted.entries) TRY(apply_entry(context, sorted, entry));
        for (const auto& tombstone : sorted.tombstones) TRY(apply_tombstone(context, sorted, tombstone));
        // Written in the same transaction as the rows, ahead of the commit, so that a request
        // failing halfway leaves no receipt that would turn its retry into a replay.
        TRY(insert_vault_operation_receipt(
            context.db, context.owner_account_ref, request_hash,
            {receipt_id, std::string(request_id), "apply-sync-metadata", std::nullopt, std::nullopt, "applied",
             "vault_redacted_metadata_and_tombstones_applied", now}));
        TRY(require_step(transaction->commit(), "Unable to commit Vault metadata sync: "));
    }
    return vault_mutation_result(context, receipt_id);
}

// Each envelope is committed by itself. The count includes batches answered as a replay but not
// skipped envelopes: one index event, one new entry and one re-delivered entry give 2.
Result<std::int64_t> import_remote_vault_sync_events(WorkspaceDatabase& db,
                                                     std::span<const ContinuityEventEnvelope> envelopes,
                                                     const CapturedAccountAuthority& authority,
                                                     const VaultSyncDelivery& delivery, const Clock& clock) {
    TRY(ensure_account_authority_unchanged(db, authority));
    if (!authority.authority) return fail("account_authority_changed: retry under the current account");
    const auto& account_ref = authority.authority->active_account_ref;
    TRY(validate_vault_request_id(delivery.delivery_id));
    // Declared ahead of the context, which refers to it and must not outlive it.
    NoVaultSecrets no_secrets;
    VaultCommandContext context{account_ref, TRY(open_vault_command_context_device(db, account_ref)), db, no_secrets,
                                *authority.authority};
    std::int64_t applied = 0;
    for (const auto& envelope : envelopes) {
        const auto batch = TRY(build_vault_event_batch(envelope, account_ref, delivery.device_id));
        if (!batch) continue;
        TRY(apply_remote_vault_sync_projection(context, vault_continuity_request_id("import", envelope.event_id),
                                               *batch, delivery, clock));
        ++applied;
    }
    // Checked again because the account may have changed during the loop. An error here does not
    // undo the batches already committed.
    TRY(ensure_account_authority_unchanged(db, authority));
    return applied;
}

}  // namespace orvel
