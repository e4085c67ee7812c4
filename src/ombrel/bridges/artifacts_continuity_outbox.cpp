#include "ombrel/bridges/artifacts_continuity_outbox.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "account/account_reference.h"
#include "artifacts/artifact_owner_account_ref.h"
#include "core/canonical_json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/sha256.h"
#include "ombrel/bridges/artifacts_continuity_events.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/identity/installation_signing_key.h"

namespace orvel {

namespace artifact_outbox {

constexpr std::string_view kOtherAccount = "account_authority_denied: request belongs to another account";
constexpr std::string_view kUndecodable = "Unable to decode protected desktop artifact outbox item.";

bool is_account(std::string_view text, std::string_view account) {
    return parse_account_authority_ref(text).has_value() && text == account;
}

Result<ArtifactOutboxItem> open_row(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, std::string_view account,
                                    const SealedContinuityReceipt& row, ContinuityDataKeyCache* cache = nullptr) {
    const auto text = TRY(open_continuity_receipt(db, data_keys, account, kArtifactOutboxKind, row, cache));
    auto item = ArtifactOutboxItem_deserialize_from_str(text);
    if (!item) return fail(kUndecodable);
    if (item->event.origin.device_id != row.device_id)
        return fail("continuity_data_unavailable: protected artifact outbox device binding failed");
    if (!item->owner_account_ref) return fail("continuity_data_unavailable: protected artifact outbox owner is missing");
    if (!is_account(*item->owner_account_ref, account))
        return fail("continuity_data_unavailable: protected artifact outbox owner binding failed");
    if (!is_account(item->event.origin.account_ref, account))
        return fail("continuity_data_unavailable: protected artifact outbox origin binding failed");
    const auto& data = item->event.payload.data;
    const auto owner = data.is_object() ? data.find("ownerAccountRef") : data.end();
    if (!data.is_object() || owner == data.end() || !owner->is_string())
        return fail("continuity_data_unavailable: protected artifact payload owner is missing");
    if (!is_account(owner->get_ref<const std::string&>(), account))
        return fail("continuity_data_unavailable: protected artifact payload owner binding failed");
    return std::move(*item);
}

// Rows opened and checked before, by account and receipt id, with the device and
// sealed text they had then. A row as it was proves the same item again: the same
// sealed bytes under the same binding open to the same text, and the start's proof
// of every sealed value holds the keys. A row changed since, or new, is opened and
// checked in full, so a save costs what was queued since, not all ever queued.
struct ProvenRow {
    std::string device_id;
    std::string sealed;
    std::shared_ptr<const ArtifactOutboxItem> item;
};
struct ProvenRows {
    std::mutex mutex;
    // By account, then receipt id.
    std::map<std::string, std::map<std::string, ProvenRow, std::less<>>, std::less<>> rows;
};
// Never destroyed: a command may still read while the process ends.
ProvenRows& proven_rows() {
    static auto* held = new ProvenRows;
    return *held;
}

std::shared_ptr<const ArtifactOutboxItem> proven_before(std::string_view account, const SealedContinuityReceipt& row) {
    auto& proven = proven_rows();
    std::lock_guard lock(proven.mutex);
    const auto of_account = proven.rows.find(account);
    if (of_account == proven.rows.end()) return nullptr;
    const auto found = of_account->second.find(row.receipt_id);
    if (found == of_account->second.end() || found->second.device_id != row.device_id ||
        found->second.sealed != row.receipt_json)
        return nullptr;
    return found->second.item;
}

void remember_proven(std::string_view account, const SealedContinuityReceipt& row,
                     std::shared_ptr<const ArtifactOutboxItem> item) {
    auto& proven = proven_rows();
    std::lock_guard lock(proven.mutex);
    auto of_account = proven.rows.find(account);
    if (of_account == proven.rows.end()) of_account = proven.rows.emplace(std::string(account), decltype(of_account->second){}).first;
    of_account->second.insert_or_assign(row.receipt_id, ProvenRow{row.device_id, row.receipt_json, std::move(item)});
}

// Every item of the account, newest first, each proven (opened and checked, or as it
// was when last proven); the read fails at the first row that does not prove.
template <class Visit>
Status visit_items(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const AccountAuthority& authority,
                   Visit&& visit) {
    const auto& account = authority.active_account_ref;
    ContinuityDataKeyCache cache;
    for (const auto& row : TRY(read_continuity_receipts(db, account, kArtifactOutboxKind))) {
        auto item = proven_before(account, row);
        if (!item) {
            item = std::make_shared<const ArtifactOutboxItem>(TRY(open_row(db, data_keys, account, row, &cache)));
            remember_proven(account, row, item);
        }
        visit(*item);
    }
    return require_unchanged_account_authority(db, authority);
}

// This installation's earlier item under the key. After a readiness check only
// the row it named is opened; a row gone or changed since is looked for again
// in a whole read, as without one.
Result<std::optional<ArtifactOutboxItem>> find_earlier(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                       const AccountAuthority& authority,
                                                       const OmbrelInstallationIdentity& identity,
                                                       std::string_view key, const ArtifactOutboxReadiness* ready) {
    const auto& account = authority.active_account_ref;
    if (ready && ready->device_id == identity.device_id) {
        const auto named = ready->own_receipts_by_key.find(key);
        if (named == ready->own_receipts_by_key.end()) return std::nullopt;
        if (const auto row = TRY(read_continuity_receipt(db, account, kArtifactOutboxKind, named->second))) {
            auto item = TRY(open_row(db, data_keys, account, *row));
            TRY(require_unchanged_account_authority(db, authority));
            if (item.idempotency_key == key && item.event.origin.device_id == identity.device_id)
                return std::optional<ArtifactOutboxItem>(std::move(item));
        }
    }
    const auto items = TRY(read_artifact_outbox_items(db, data_keys, authority));
    if (const auto* earlier = find_own_artifact_outbox_item(items, key, identity))
        return std::optional<ArtifactOutboxItem>(*earlier);
    return std::nullopt;
}

Result<artifacts::ArtifactOutboxReceipt> queue(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                               const ArtifactOutboxReadiness* ready,
                                               const artifacts::ArtifactRecord& record,
                                               const AccountAuthority& authority, const Clock& clock);

}  // namespace artifact_outbox

Result<std::string> ArtifactOutboxItem_write_json(const ArtifactOutboxItem& item) {
    const auto event = TRY(ContinuityEventEnvelope_to_json_string(item.event));
    return JsonRecordWriter()
        .text("receiptId", item.receipt_id)
        .text("idempotencyKey", item.idempotency_key)
        .text("requestFingerprint", item.request_fingerprint)
        .text("status", item.status)
        .raw("event", event)
        .text("createdAt", item.created_at)
        .text("updatedAt", item.updated_at)
        .optional_text("syncReceiptId", item.sync_receipt_id)
        .optional_text("ownerAccountRef", item.owner_account_ref)
        .finish();
}

Result<ArtifactOutboxItem> ArtifactOutboxItem_deserialize_from_str(std::string_view text) {
    ArtifactOutboxItem item;
    TextField fields[] = {
        text_field("receiptId", item.receipt_id),
        text_field("idempotencyKey", item.idempotency_key),
        text_field("requestFingerprint", item.request_fingerprint),
        text_field("status", item.status),
        TextField{"event", FieldPresence::required,
                  [&](JsonTextReader& reader) -> Status {
                      item.event = TRY(ContinuityEventEnvelope_deserialize(reader));
                      return {};
                  },
                  {}},
        text_field("createdAt", item.created_at),
        text_field("updatedAt", item.updated_at),
        optional_text_field("syncReceiptId", item.sync_receipt_id),
        // Items written before the owner was recorded end one element early.
        TextField{"ownerAccountRef", FieldPresence::defaulted,
                  [&](JsonTextReader& reader) -> Status {
                      item.owner_account_ref = TRY(reader.read_optional_text());
                      return {};
                  },
                  [&] { item.owner_account_ref.reset(); }},
    };
    TRY(read_whole_text(
        text, [&](JsonTextReader& reader) { return read_text_record(reader, "ArtifactOutboxItem", fields); },
        kWireRecordMaxDepth));
    return item;
}

std::string artifact_outbox_receipt_id(std::string_view event_id) {
    return "receipt.artifact.outbox." + sha256_hex(event_id).substr(0, 24);
}

std::string artifact_outbox_idempotency_key(const artifacts::ArtifactRecord& record) {
    return "artifact:" + record.artifact_id + ":" + std::to_string(record.revision) + ":" + record.content_hash;
}

Result<std::string> artifact_outbox_request_fingerprint(const artifacts::ArtifactRecord& record) {
    return canonical_json_sha256_hex(artifacts::ArtifactRecord_to_json_value(record));
}

const ArtifactOutboxItem* find_own_artifact_outbox_item(std::span<const ArtifactOutboxItem> items,
                                                        std::string_view idempotency_key,
                                                        const OmbrelInstallationIdentity& identity) {
    for (const auto& item : items)
        if (item.idempotency_key == idempotency_key && item.event.origin.device_id == identity.device_id)
            return &item;
    return nullptr;
}

bool artifact_outbox_item_matches_acknowledgement(const ArtifactOutboxItem& item, std::string_view account_ref,
                                                  std::string_view stream_id, std::span<const std::string> event_ids) {
    return item.status != "delivered" && item.owner_account_ref && *item.owner_account_ref == account_ref &&
           item.event.stream_id == stream_id &&
           std::find(event_ids.begin(), event_ids.end(), item.event.event_id) != event_ids.end();
}

artifacts::ArtifactOutboxReceipt artifact_outbox_receipt(const ArtifactOutboxItem& item) {
    return artifacts::ArtifactOutboxReceipt{
        .receipt_id = item.receipt_id,
        .event_id = item.event.event_id,
        .artifact_id = item.event.entity_id,
        .revision = item.event.revision,
        .status = item.status,
        .event_type = item.event.payload.event_type,
        .dispatch_dependency = std::string(kArtifactOutboxDispatchDependency),
        .sync_receipt_id = item.sync_receipt_id,
        .updated_at = item.updated_at,
        .owner_account_ref = item.owner_account_ref,
    };
}

Status insert_artifact_outbox_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                      std::string_view account_ref, const ArtifactOutboxItem& item) {
    using namespace artifact_outbox;
    if (!item.owner_account_ref) return fail("local-only artifacts cannot enter continuity outbox");
    TRY(parse_account_authority_ref(*item.owner_account_ref));
    if (*item.owner_account_ref != account_ref) return fail(kOtherAccount);
    TRY(parse_account_authority_ref(item.event.origin.account_ref));
    if (item.event.origin.account_ref != account_ref) return fail(kOtherAccount);
    const auto text = TRY(ArtifactOutboxItem_write_json(item));
    return store_continuity_receipt(db, data_keys,
                                    ContinuityReceiptRow{.account_ref = std::string(account_ref),
                                                         .receipt_id = item.receipt_id,
                                                         .request_id = item.event.correlation_id,
                                                         .device_id = item.event.origin.device_id,
                                                         .kind = std::string(kArtifactOutboxKind),
                                                         .status = item.status,
                                                         .created_at = item.created_at},
                                    text);
}

Result<std::vector<ArtifactOutboxItem>> read_artifact_outbox_items(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                                   const AccountAuthority& authority) {
    std::vector<ArtifactOutboxItem> items;
    TRY(artifact_outbox::visit_items(db, data_keys, authority,
                                     [&](const ArtifactOutboxItem& item) { items.push_back(item); }));
    return items;
}

Result<std::vector<artifacts::ArtifactOutboxReceipt>> read_artifact_outbox_receipts(WorkspaceDatabase& db,
                                                                                    OsKeyringKeyStore& data_keys,
                                                                                    const AccountAuthority& authority) {
    std::vector<artifacts::ArtifactOutboxReceipt> receipts;
    for (const auto& item : TRY(read_artifact_outbox_items(db, data_keys, authority)))
        receipts.push_back(artifact_outbox_receipt(item));
    return receipts;
}

Result<ArtifactOutboxReadiness> check_artifact_outbox_ready(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                                            const AccountAuthority& authority) {
    // Every item is read and proven, as a queue reads them, before the store is touched;
    // only what a replay needs is kept of each.
    struct Own {
        std::string device_id, key, receipt_id;
    };
    std::vector<Own> items;
    TRY(artifact_outbox::visit_items(db, keys.data_keys, authority, [&](const ArtifactOutboxItem& item) {
        items.push_back({item.event.origin.device_id, item.idempotency_key, item.receipt_id});
    }));
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    TRY(with_installation_signing_key(identity, keys.signing_keys));
    ArtifactOutboxReadiness ready{.device_id = identity.device_id, .own_receipts_by_key = {}};
    // Newest first: the first item under a key is the one a replay answers.
    for (const auto& item : items)
        if (item.device_id == identity.device_id) ready.own_receipts_by_key.emplace(item.key, item.receipt_id);
    return ready;
}

Result<artifacts::ArtifactOutboxReceipt> queue_artifact_continuity_event(WorkspaceDatabase& db,
                                                                         LocalContinuityAppendKeys keys,
                                                                         const artifacts::ArtifactRecord& record,
                                                                         const AccountAuthority& authority,
                                                                         const Clock& clock) {
    return artifact_outbox::queue(db, keys, nullptr, record, authority, clock);
}

Result<artifacts::ArtifactOutboxReceipt> queue_artifact_continuity_event(WorkspaceDatabase& db,
                                                                         LocalContinuityAppendKeys keys,
                                                                         const ArtifactOutboxReadiness& ready,
                                                                         const artifacts::ArtifactRecord& record,
                                                                         const AccountAuthority& authority,
                                                                         const Clock& clock) {
    return artifact_outbox::queue(db, keys, &ready, record, authority, clock);
}

Result<artifacts::ArtifactOutboxReceipt> artifact_outbox::queue(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                                                const ArtifactOutboxReadiness* ready,
                                                                const artifacts::ArtifactRecord& record,
                                                                const AccountAuthority& authority,
                                                                const Clock& clock) {
    const auto& account = authority.active_account_ref;
    if (!record.owner_account_ref) return fail("local-only artifacts cannot enter continuity sync");
    const auto& owner = *record.owner_account_ref;
    TRY(parse_account_authority_ref(owner));
    if (owner != account) return fail(artifact_outbox::kOtherAccount);
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    TRY(with_installation_signing_key(identity, keys.signing_keys));
    const auto stream_id = TRY(derive_artifact_continuity_stream_id(owner));
    const auto key = artifact_outbox_idempotency_key(record);
    const auto fingerprint = TRY(artifact_outbox_request_fingerprint(record));

    if (const auto earlier =
            TRY(artifact_outbox::find_earlier(db, keys.data_keys, authority, identity, key, ready))) {
        if (earlier->request_fingerprint != fingerprint)
            return fail("Artifact idempotency key was reused with different content.");
        return artifact_outbox_receipt(*earlier);
    }

    std::optional<std::string> blob_sha256;
    if (record.blob_id) blob_sha256 = TRY(read_artifact_blob_sha256(db, *record.blob_id, account));
    const std::vector<LocalContinuityChange> changes{
        artifact_continuity_change(record, account, blob_sha256, now_rfc3339_utc(clock))};
    std::optional<ArtifactOutboxItem> queued;
    LocalContinuityAppendOptions options;
    options.after_append = [&](WorkspaceDatabase& connection, const ContinuityEventEnvelope& envelope) -> Status {
        queued = ArtifactOutboxItem{.receipt_id = artifact_outbox_receipt_id(envelope.event_id),
                                    .idempotency_key = key,
                                    .request_fingerprint = fingerprint,
                                    .status = "queued",
                                    .event = envelope,
                                    .created_at = envelope.occurred_at,
                                    .updated_at = envelope.occurred_at,
                                    .sync_receipt_id = std::nullopt,
                                    .owner_account_ref = account};
        TRY(insert_artifact_outbox_receipt(connection, keys.data_keys, account, *queued));
        return require_unchanged_account_authority(connection, authority);
    };
    TRY(append_local_continuity_events(db, keys, stream_id, changes, options, clock));
    if (!queued) return fail("artifact continuity event was not appended");
    return artifact_outbox_receipt(*queued);
}

Result<std::int64_t> mark_artifact_outbox_receipts_delivered(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                             const AccountAuthority& authority,
                                                             std::string_view stream_id,
                                                             std::span<const std::string> event_ids,
                                                             std::string_view ack_id, const Clock& clock) {
    using namespace artifact_outbox;
    const auto& account = authority.active_account_ref;
    std::int64_t marked = 0;
    ContinuityDataKeyCache cache;
    for (const auto& row : TRY(read_continuity_receipts(db, account, kArtifactOutboxKind))) {
        auto item = open_row(db, data_keys, account, row, &cache);
        if (!item) {
            std::fprintf(stderr, "artifact outbox: receipt %s left unmarked: %s\n", row.receipt_id.c_str(),
                         item.error().c_str());
            continue;
        }
        if (!artifact_outbox_item_matches_acknowledgement(*item, account, stream_id, event_ids)) continue;
        item->status = "delivered";
        item->sync_receipt_id = std::string(ack_id);
        item->updated_at = now_rfc3339_utc(clock);
        TRY(reseal_continuity_receipt(db, data_keys, account, kArtifactOutboxKind, item->receipt_id,
                                      item->event.origin.device_id, item->status,
                                      TRY(ArtifactOutboxItem_write_json(*item))));
        ++marked;
    }
    TRY(require_unchanged_account_authority(db, authority));
    return marked;
}

}  // namespace orvel
