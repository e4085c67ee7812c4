/*
 * Turns the account's vault entries and deletions into continuity events of this device's stream,
 * and hands the vault events of an accepted push to the remote-metadata import. The export builds
 * one ordered list of changes, names each by an event id and appends the list in batches, while a
 * callback writes the receipt that belongs to an appended event. The account authority is compared
 * before the projection is read and again after the last batch. The materialiser wraps that export
 * for callers that hold only a database.
 */
#include "ombrel/bridges/vault_continuity_export.h"

#include <algorithm>
#include <map>
#include <span>

#include "account/account_reference.h"
#include "core/continuity_identifier.h"
#include "core/sha256.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "vault/node_key_authentication.h"
#include "vault/vault_entry_store.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_sync_apply.h"
#include "vault/vault_sync_events.h"
#include "vault/vault_sync_export.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Keeps the provider beside its change because the receipt, written later from the event id alone,
// needs it.
struct PendingVaultEvent {
    LocalContinuityChange change;
    std::string provider_id;
};

}  // namespace

Result<std::int64_t> export_vault_sync_metadata(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                OsKeyringKeyStore& signing_keys,
                                                const CapturedAccountAuthority& authority, const Clock& clock) {
    TRY(ensure_account_authority_unchanged(db, authority));
    // An unchanged authority can still hold no account, and the next statement dereferences it.
    if (!authority.authority) return fail("account_authority_changed: retry under the current account");
    const auto account_ref = authority.authority->active_account_ref;
    const auto vault_device = TRY(open_vault_command_context_device(db, account_ref));
    const auto projection = TRY(export_vault_sync_projection(db, account_ref, vault_device));
    if (projection.entries.empty() && projection.tombstones.empty()) return 0;

    const auto identity = TRY(ensure_installation_identity(db, true, signing_keys));
    const auto& device_id = identity.device_id;
    const auto stream_id = TRY(vault_metadata_stream_id(account_ref, device_id));

    std::vector<PendingVaultEvent> pending;
    // Taken by value because the owner is overwritten: the projection was read for the vault's
    // command device, while the events go out under the installation's device id.
    for (auto entry : projection.entries) {
        entry.owner_device_id = device_id;
        auto data = VaultSyncMetadataEntry_serialize(entry);
        // The revision travels in the change's own field below, so the payload does not repeat it.
        data.erase("revision");
        if (!data.is_object()) return fail("Vault metadata did not serialize to an object");
        pending.push_back({LocalContinuityChange{.entity_id = entry.entry_id,
                                                 .revision = entry.revision,
                                                 .tombstone = false,
                                                 .occurred_at = entry.updated_at,
                                                 .correlation_id = entry.entry_id,
                                                 .domain = std::string(kVaultMetadataDomain),
                                                 .event_type = std::string(kVaultMetadataUpserted),
                                                 .data = std::move(data)},
                           entry.provider});
    }
    for (const auto& tombstone : projection.tombstones) {
        // Filled by position, so the order must follow the struct's declaration; most neighbours
        // are strings, and two swapped ones would still compile.
        VaultContinuityTombstoneData data{"vault." + account_ref,
                                          tombstone.entry_id,
                                          "revocation",
                                          "Deleted " + tombstone.provider_id + " credential",
                                          "deleted",
                                          true,
                                          tombstone.provider_id,
                                          account_ref,
                                          device_id,
                                          false,
                                          tombstone.deleted_at};
        // Entity and correlation are the entry's id, as for a live entry, so both kinds of event
        // about one entry can be tied together. The time is that of the deletion.
        pending.push_back({LocalContinuityChange{.entity_id = tombstone.entry_id,
                                                 .revision = tombstone.revision,
                                                 .tombstone = true,
                                                 .occurred_at = tombstone.deleted_at,
                                                 .correlation_id = tombstone.entry_id,
                                                 .domain = std::string(kVaultMetadataDomain),
                                                 .event_type = std::string(kVaultMetadataTombstoned),
                                                 .data = VaultContinuityTombstoneData_serialize(data)},
                           tombstone.provider_id});
    }
    // Ascending by revision, then entry id, then live before deleted, since false sorts before
    // true. Revision 2 of "z" thus precedes revision 3 of "b", and an upsert precedes a tombstone
    // of the same entry and revision.
    std::ranges::stable_sort(pending, [](const PendingVaultEvent& a, const PendingVaultEvent& b) {
        return std::tie(a.change.revision, a.change.entity_id, a.change.tombstone) <
               std::tie(b.change.revision, b.change.entity_id, b.change.tombstone);
    });
    std::vector<LocalContinuityChange> changes;
    std::map<std::string, const PendingVaultEvent*> by_event;
    for (auto& event : pending) {
        // Built only from account, device, entry, revision and tombstone flag, so exporting an
        // unchanged entry again gives the same id, which the skip of held ids below depends on.
        event.change.event_id = vault_metadata_event_id(account_ref, device_id, event.change.entity_id,
                                                        event.change.revision, event.change.tombstone);
        // Each event names itself as its cause; no earlier event led to it.
        event.change.causation_id = event.change.event_id;
        changes.push_back(event.change);
    }
    // Runs once the loop above has set the ids. The map points into pending, so that vector must
    // not grow or be reordered until the last batch is appended.
    for (const auto& event : pending) by_event.emplace(event.change.event_id, &event);

    LocalContinuityAppendOptions options;
    // Each run offers the whole projection again; ids the ledger already holds are passed over
    // instead of failing the append.
    options.skip_held_event_ids = true;
    options.begin_error_prefix = "Unable to begin Vault continuity export: ";
    options.commit_error_prefix = "Unable to commit Vault continuity export: ";
    // The receipt is written through the connection the append hands over, not through db, so it
    // stays with the event it describes. The lambda captures locals by reference and must not
    // outlive this call. The lookup with at() relies on each change having its id in by_event.
    options.after_append = [&](WorkspaceDatabase& connection, const ContinuityEventEnvelope& envelope) -> Status {
        const auto& event = *by_event.at(envelope.event_id);
        // Derived from the event id, so the request id, and the receipt id hashed from it, come
        // out the same for the same event.
        const auto request_id = vault_continuity_request_id("export", envelope.event_id);
        const auto request_hash = TRY(hash_vault_request_metadata({{"action", "export-sync-metadata"},
                                                                   {"eventId", envelope.event_id},
                                                                   {"contentHash", envelope.integrity.content_hash}}));
        return insert_vault_operation_receipt(
            connection, account_ref, request_hash,
            {"vault.receipt." + sha256_hex(request_id).substr(0, 32), request_id, "export-sync-metadata",
             envelope.entity_id, event.provider_id, "queued", "vault_redacted_metadata_queued_for_authenticated_pull",
             envelope.occurred_at});
    };
    // Beside commands, in short batches: a whole first export of every entry held the lock for its length.
    std::int64_t appended = 0;
    // Sizes are counted from what each append returns, not from what was offered, so skipped
    // events do not raise the total. An error ends the export and the total so far is not
    // returned.
    TRY(run_continuity_batches(changes.size(), kLocalContinuityBatchSize,
                               [&](std::size_t begin, std::size_t count) -> Status {
                                   appended += static_cast<std::int64_t>(
                                       TRY(append_local_continuity_events(db, {data_keys, signing_keys}, stream_id,
                                                                          std::span(changes).subspan(begin, count),
                                                                          options, clock))
                                           .size());
                                   return {};
                               }));
    // If the account changed while the batches ran, the caller gets an error instead of a count,
    // even though appends have already returned.
    TRY(ensure_account_authority_unchanged(db, authority));
    return appended;
}

// The vault events of an accepted push applied to the remote metadata tables.
Status import_vault_continuity_events(const PushedEventBatch& batch) {
    // Copies only the vault's events, in the order of the push; other domains are left alone, and
    // a push without vault events succeeds without calling the import.
    std::vector<ContinuityEventEnvelope> vault_events;
    for (const auto& envelope : batch.events)
        if (envelope.payload.domain == kVaultMetadataDomain) vault_events.push_back(envelope);
    if (vault_events.empty()) return {};
    // The delivery names the paired device, the session and the push's idempotency key, so the
    // import knows which push the events came with.
    TRY(import_remote_vault_sync_events(batch.db, vault_events, batch.authority,
                                        VaultSyncDelivery{batch.binding.trusted_device_id, batch.binding.session_id,
                                                          std::string(batch.idempotency_key)}));
    return {};
}

ContinuityMaterialiser vault_metadata_materialiser() {
    // The authority passed in is not used: the export needs the captured form, which is taken
    // afresh from the database on each run. The credential store is declared first and so is
    // destroyed after both key stores built on it. The number appended is dropped.
    return [](WorkspaceDatabase& db, const AccountAuthority&) -> Status {
        const auto credentials = platform::credential_store();
        ContinuityDataKeyStore data_keys(credentials, true);
        InstallationSigningKeyStore signing_keys(*credentials);
        TRY(export_vault_sync_metadata(db, data_keys, signing_keys, TRY(capture_account_authority(db))));
        return {};
    };
}

}  // namespace orvel
