/*
 * Queues artifact changes as continuity events and keeps a sealed outbox item for each. Queueing
 * first looks for an earlier item under the same idempotency key; without one it appends an event,
 * and a hook of that append stores the item. Reads go through a process-wide cache of opened rows,
 * one per database file and account, which is brought up to date under its own mutex and refuses
 * the read while a row fails its checks. Acknowledgements bypass the cache, skip rows that fail
 * and reseal the matches as delivered. The account authority is compared again before results are
 * handed out.
 */
#include "ombrel/bridges/artifacts_continuity_outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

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
#include "ombrel/schema/companion_store_tables.h"

namespace orvel {

namespace artifact_outbox {

// Returned when an item or a record belongs to an account other than the active one.
constexpr std::string_view kOtherAccount = "account_authority_denied: request belongs to another account";
// Stands in for the reader's own error, which is dropped.
constexpr std::string_view kUndecodable = "Unable to decode protected desktop artifact outbox item.";

// Equality alone is not enough: two equal texts that are no valid account reference still fail.
bool is_account(std::string_view text, std::string_view account) {
    return parse_account_authority_ref(text).has_value() && text == account;
}

// Opens one sealed row and holds its content against the row and the account asked for. The device
// must be the one in the row's column, and the account is named in three places, the item, the
// event's origin and the payload, which must all agree. The first mismatch decides the error text.
Result<ArtifactOutboxItem> open_row(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, std::string_view account,
                                    const SealedContinuityReceipt& row, ContinuityDataKeyCache* cache = nullptr) {
    const auto text = TRY(open_continuity_receipt(db, data_keys, account, kArtifactOutboxKind, row, cache));
    auto item = ArtifactOutboxItem_deserialize_from_str(text);
    if (!item) return fail(kUndecodable);
    if (item->event.origin.device_id != row.device_id)
        return fail("continuity_data_unavailable: protected artifact outbox device binding failed");
    // The reader accepts items without an owner, so their absence has to be refused here.
    if (!item->owner_account_ref) return fail("continuity_data_unavailable: protected artifact outbox owner is missing");
    if (!is_account(*item->owner_account_ref, account))
        return fail("continuity_data_unavailable: protected artifact outbox owner binding failed");
    if (!is_account(item->event.origin.account_ref, account))
        return fail("continuity_data_unavailable: protected artifact outbox origin binding failed");
    const auto& data = item->event.payload.data;
    // For data that is not an object the end iterator is a mere placeholder; the object test comes
    // first in the condition below, so it is not looked into.
    const auto owner = data.is_object() ? data.find("ownerAccountRef") : data.end();
    if (!data.is_object() || owner == data.end() || !owner->is_string())
        return fail("continuity_data_unavailable: protected artifact payload owner is missing");
    if (!is_account(owner->get_ref<const std::string&>(), account))
        return fail("continuity_data_unavailable: protected artifact payload owner binding failed");
    return std::move(*item);
}

// Where a row stands in the outbox's order: newest first is the latest created,
// then the latest inserted.
struct RowOrder {
    // The comparison follows the order of declaration, so this member must stay first. Of two rows
    // with the same creation text, row 9 comes before row 7. The times compare as text, which
    // matches their order in time as long as they share one format.
    std::string created_at;
    std::int64_t row_id = 0;
    auto operator<=>(const RowOrder&) const = default;
};
using NewestFirst = std::greater<RowOrder>;

// Holds either an opened item or the reason it was refused.
struct ProvenRow {
    RowOrder order;
    std::string device_id;
    // The size and hash stand in for the sealed text, so a changed row can be noticed without
    // keeping that text in memory.
    std::size_t sealed_size = 0;
    std::size_t sealed_hash = 0;
    // Null when the row failed its checks; it is then checked again at every read.
    std::shared_ptr<const ArtifactOutboxItem> item;
    std::string refusal;
};

// One account's outbox in one database file as it was last proven: each row opened
// and checked once, and again only once it is written. A read takes the rows the
// receipt change log names since the entry it last reflected, and the rows that
// failed, so a save costs what was queued or changed since, not all ever queued.
// Without that log (its triggers changed, or its entry gone) every row is read,
// and only those whose sealed text, device or place changed are opened.
struct ProvenOutbox {
    // Guards all the members below; whoever reads or updates them must hold it.
    std::mutex mutex;
    // The rows themselves, by receipt id. The three indexes below refer to them by their order, so
    // a row is added to or removed from all of them together, by take and forget.
    std::map<std::string, ProvenRow, std::less<>> rows;
    // Leads from an order back to the receipt id, for proven and refused rows alike.
    std::map<RowOrder, std::string, NewestFirst> newest_first;
    // The rows without an item. While this is not empty, reads through the cache fail.
    std::set<RowOrder, NewestFirst> refused;
    // Holds proven rows only. One key may have several, since items from different devices can
    // share it.
    std::map<std::string, std::set<RowOrder, NewestFirst>, std::less<>> by_key;
    // The newest log entry already reflected here. Empty means that the next update reads the
    // whole table.
    std::optional<ContinuityReceiptChange> through;
    // The schema version for which the flag below was worked out.
    std::optional<std::int64_t> checked_schema;
    bool is_logged = false;
};

// This mutex covers just the map. It is released before an outbox is read, so work on one outbox
// does not hold up another.
struct ProvenOutboxes {
    std::mutex mutex;
    // By database file and account.
    std::map<std::string, std::shared_ptr<ProvenOutbox>, std::less<>> outboxes;
};
// Never destroyed: a command may still read while the process ends.
ProvenOutboxes& proven_outboxes() {
    static auto* held = new ProvenOutboxes;
    return *held;
}
// Past this many files and accounts, those not in use are let go.
constexpr std::size_t kKeptOutboxes = 8;

// Returns the shared outbox of this file and account, made on first use. The caller has to lock it
// before use.
std::shared_ptr<ProvenOutbox> proven_outbox(WorkspaceDatabase& db, std::string_view account) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    // A database without a file has nothing that outlives it.
    if (!file || !*file) return std::make_shared<ProvenOutbox>();
    // The same account in two database files has two outboxes, as their rows have nothing to do
    // with each other.
    const std::string key = std::string(file) + "\n" + std::string(account);
    auto& kept = proven_outboxes();
    std::lock_guard lock(kept.mutex);
    if (const auto found = kept.outboxes.find(key); found != kept.outboxes.end()) return found->second;
    // A use count of 1 means that the map alone holds the outbox. Those held by a running read or
    // a readiness check stay, so the map can grow past the limit: with eight kept and three in
    // use, a ninth drops five and leaves four.
    if (kept.outboxes.size() >= kKeptOutboxes)
        std::erase_if(kept.outboxes, [](const auto& entry) { return entry.second.use_count() == 1; });
    return kept.outboxes.emplace(key, std::make_shared<ProvenOutbox>()).first->second;
}

// Takes a row out of all the indexes; an unknown receipt id changes nothing.
void forget(ProvenOutbox& outbox, std::string_view receipt_id) {
    const auto found = outbox.rows.find(receipt_id);
    if (found == outbox.rows.end()) return;
    // This refers into the map, so the row itself has to be erased last, after its order and key
    // have been used.
    const auto& row = found->second;
    outbox.newest_first.erase(row.order);
    outbox.refused.erase(row.order);
    if (row.item) {
        const auto keyed = outbox.by_key.find(row.item->idempotency_key);
        if (keyed != outbox.by_key.end()) {
            keyed->second.erase(row.order);
            // Empty sets are dropped too, so keys no longer in use do not pile up.
            if (keyed->second.empty()) outbox.by_key.erase(keyed);
        }
    }
    outbox.rows.erase(found);
}

// The row as it is now: kept when it is the one proven before, else opened and checked.
void take(ProvenOutbox& outbox, WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, std::string_view account,
          const SealedContinuityReceipt& sealed, ContinuityDataKeyCache& cache) {
    // The place comes from the table's columns, so it is known before anything is opened.
    const RowOrder order{sealed.created_at, sealed.row_id};
    const auto hash = std::hash<std::string_view>{}(sealed.receipt_json);
    if (const auto found = outbox.rows.find(sealed.receipt_id); found != outbox.rows.end()) {
        const auto& row = found->second;
        // A refused row has no item and never counts as unchanged, so it is opened again. A proven
        // one is skipped only when its place, device, size and hash are all the same.
        if (row.item && row.order == order && row.device_id == sealed.device_id &&
            row.sealed_size == sealed.receipt_json.size() && row.sealed_hash == hash)
            return;
    }
    // The old version has to leave the indexes first, because its order or key may differ from the
    // new one.
    forget(outbox, sealed.receipt_id);
    // A row deleted and its rowid taken by another since: the place is this row's now.
    if (const auto held = outbox.newest_first.find(order); held != outbox.newest_first.end())
        forget(outbox, std::string(held->second));
    ProvenRow row{order, sealed.device_id, sealed.receipt_json.size(), hash, nullptr, {}};
    // A failure is stored with the row and not returned, so one bad row does not stop the pass
    // over the others.
    if (auto item = open_row(db, data_keys, account, sealed, &cache)) {
        row.item = std::make_shared<const ArtifactOutboxItem>(std::move(*item));
        outbox.by_key[row.item->idempotency_key].insert(order);
    } else {
        row.refusal = std::move(item).error();
        outbox.refused.insert(order);
    }
    // Both entries are made for refused rows as well; the refusal is later found through them.
    outbox.newest_first.emplace(order, sealed.receipt_id);
    outbox.rows.emplace(sealed.receipt_id, std::move(row));
}

// Every row read and taken; what is cached and gone from the table is let go.
Status take_every_row(ProvenOutbox& outbox, WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                      std::string_view account, ContinuityDataKeyCache& cache) {
    // An interrupted pass leaves no entry to start from, so the next one reads all again.
    outbox.through.reset();
    std::optional<ContinuityReceiptChange> latest;
    // Read before the rows: a row written after it is named again after it.
    if (outbox.is_logged) latest = TRY(read_latest_continuity_receipt_change(db));
    // Collects what the table holds now, to tell which cached rows are gone.
    std::set<std::string, std::less<>> present;
    for (const auto& sealed : TRY(read_continuity_receipts(db, account, kArtifactOutboxKind))) {
        take(outbox, db, data_keys, account, sealed, cache);
        present.insert(sealed.receipt_id);
    }
    // Gathered first and forgotten afterwards, because forget erases from the map being walked
    // here.
    std::vector<std::string> gone;
    for (const auto& [receipt_id, row] : outbox.rows)
        if (!present.contains(receipt_id)) gone.push_back(receipt_id);
    for (const auto& receipt_id : gone) forget(outbox, receipt_id);
    // Set only after the whole pass. Without a log it stays empty, and the next update reads
    // everything again.
    outbox.through = std::move(latest);
    return {};
}

// Brings the outbox up to what the table holds now.
Status bring_up_to_date(ProvenOutbox& outbox, WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                        std::string_view account) {
    // Shared by the rows of this one update and dropped with it.
    ContinuityDataKeyCache cache;
    // SQLite changes this number whenever the schema changes, so a dropped or altered trigger
    // shows up here without inspecting the triggers each time.
    const auto schema = TRY(db.query_scalar<std::int64_t>("PRAGMA schema_version"));
    // The member starts out empty, so the first update always makes the check.
    if (outbox.checked_schema != schema) {
        outbox.is_logged = TRY(continuity_receipt_changes_are_logged(db));
        outbox.checked_schema = schema;
        if (!outbox.is_logged) outbox.through.reset();
    }
    // The entry last reflected must still be there as it was: a log emptied, rolled
    // back or made anew in another file at the same path reads every row.
    if (!outbox.is_logged || !outbox.through ||
        TRY(read_continuity_receipt_change(db, outbox.through->change_id)) != outbox.through)
        return take_every_row(outbox, db, data_keys, account, cache);
    // From here on the log can be relied on, and just the entries after the last one reflected are
    // read.
    const auto changes = TRY(read_continuity_receipt_changes_after(db, account, outbox.through->change_id));
    // A set, so a receipt named by three log entries is read once. The ids are copied out
    // beforehand because take and forget change the refused set.
    std::set<std::string, std::less<>> again;
    for (const auto& change : changes) again.insert(change.receipt_id);
    // Refused rows are tried again although nothing wrote to them: the cause may lie outside the
    // row, as with a data key that could not be had.
    for (const auto& order : outbox.refused) again.insert(outbox.newest_first.at(order));
    for (const auto& receipt_id : again) {
        // A row named by the log but no longer in the table was deleted, so its cached copy goes
        // too.
        if (const auto sealed = TRY(read_continuity_receipt(db, account, kArtifactOutboxKind, receipt_id)))
            take(outbox, db, data_keys, account, *sealed, cache);
        else
            forget(outbox, receipt_id);
    }
    // Moved on only once all rows are taken; after a failure halfway the same entries are read
    // again next time.
    if (!changes.empty()) outbox.through = changes.back();
    return {};
}

// The account's outbox, every row proven; the read fails with the text of the
// newest row that does not prove, as a read that stops at the first one would.
template <class Use>
auto with_proven_outbox(const std::shared_ptr<ProvenOutbox>& outbox, WorkspaceDatabase& db,
                        OsKeyringKeyStore& data_keys, const AccountAuthority& authority, Use&& use)
    -> Result<decltype(use(std::declval<const ProvenOutbox&>()))> {
    // `use` runs while the outbox is locked and must return a value of its own, since references
    // into the outbox would outlive the lock.
    const auto& account = authority.active_account_ref;
    std::unique_lock lock(outbox->mutex);
    TRY(bring_up_to_date(*outbox, db, data_keys, account));
    // The set is ordered newest first, so its first element is the newest refused row.
    if (!outbox->refused.empty())
        return fail(outbox->rows.at(outbox->newest_first.at(*outbox->refused.begin())).refusal);
    auto used = use(std::as_const(*outbox));
    // Released before the authority check, which needs the database but not the cache.
    lock.unlock();
    // If the account changed meanwhile, the result is dropped and the error returned.
    TRY(require_unchanged_account_authority(db, authority));
    return used;
}

// The receipt id of this installation's newest item under the key.
std::optional<std::string> own_receipt_under(const ProvenOutbox& outbox, std::string_view key,
                                             std::string_view device_id) {
    // The caller must hold the outbox's mutex.
    const auto keyed = outbox.by_key.find(key);
    if (keyed == outbox.by_key.end()) return std::nullopt;
    // The orders run newest first, so the first row of this device is its newest. A newer item of
    // another device under the same key is passed over.
    for (const auto& order : keyed->second) {
        const auto& receipt_id = outbox.newest_first.at(order);
        if (outbox.rows.at(receipt_id).device_id == device_id) return receipt_id;
    }
    return std::nullopt;
}

// This installation's earlier item under the key. After a readiness check only
// the row it named is opened; a row gone or changed since is looked for again
// in a whole read, as without one.
Result<std::optional<ArtifactOutboxItem>> find_earlier(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                       const AccountAuthority& authority,
                                                       const OmbrelInstallationIdentity& identity,
                                                       std::string_view key, const ArtifactOutboxReadiness* ready) {
    const auto& account = authority.active_account_ref;
    // The check counts only for the device it was made for; with another identity the whole outbox
    // is proven again.
    if (ready && ready->device_id == identity.device_id) {
        const auto named = ready->own_receipt_under ? ready->own_receipt_under(key) : std::nullopt;
        // A key unknown to the checked outbox means there is no earlier item, and the table is not
        // read.
        if (!named) return std::nullopt;
        if (const auto row = TRY(read_continuity_receipt(db, account, kArtifactOutboxKind, *named))) {
            auto item = TRY(open_row(db, data_keys, account, *row));
            TRY(require_unchanged_account_authority(db, authority));
            // The row may have been rewritten since the check, so its key and device are compared
            // again; on a mismatch the whole read below decides.
            if (item.idempotency_key == key && item.event.origin.device_id == identity.device_id)
                return std::optional<ArtifactOutboxItem>(std::move(item));
        }
    }
    return with_proven_outbox(proven_outbox(db, account), db, data_keys, authority, [&](const ProvenOutbox& outbox) {
        std::optional<ArtifactOutboxItem> earlier;
        // The item is copied out while the lock is held, since the row may be forgotten as soon as
        // it is released.
        if (const auto named = own_receipt_under(outbox, key, identity.device_id))
            earlier = *outbox.rows.at(*named).item;
        return earlier;
    });
}

// A null `ready` means that no readiness check was made, and the search for an earlier item proves
// the whole outbox.
Result<artifacts::ArtifactOutboxReceipt> queue(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                               const ArtifactOutboxReadiness* ready,
                                               const artifacts::ArtifactRecord& record,
                                               const AccountAuthority& authority, const Clock& clock);

}  // namespace artifact_outbox

// The members are written in the same order as the reader's field table lists them; the two must
// be changed together.
Result<std::string> ArtifactOutboxItem_write_json(const ArtifactOutboxItem& item) {
    // Already JSON text, so it goes in raw below; written as a text it would be quoted a second
    // time.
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
    // The fields write straight into `item`, so it must be declared before them and outlive the
    // read.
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
    // The text must hold this one record and nothing after it, nested no deeper than the limit
    // given.
    TRY(read_whole_text(
        text, [&](JsonTextReader& reader) { return read_text_record(reader, "ArtifactOutboxItem", fields); },
        kWireRecordMaxDepth));
    return item;
}

// Derived from the event id alone, so the same event gives the same receipt id. 24 hex digits keep
// 96 bits of the hash.
std::string artifact_outbox_receipt_id(std::string_view event_id) {
    return "receipt.artifact.outbox." + sha256_hex(event_id).substr(0, 24);
}

// Artifact "a1" at revision 3 with content hash "9f" gives "artifact:a1:3:9f". Queueing that state
// again gives the same key, while a new revision or other content gives a new one.
std::string artifact_outbox_idempotency_key(const artifacts::ArtifactRecord& record) {
    return "artifact:" + record.artifact_id + ":" + std::to_string(record.revision) + ":" + record.content_hash;
}

// Covers the whole record, so it also differs when a member outside the idempotency key changed.
Result<std::string> artifact_outbox_request_fingerprint(const artifacts::ArtifactRecord& record) {
    return canonical_json_sha256_hex(artifacts::ArtifactRecord_to_json_value(record));
}

// Returns the first match, which is the newest only if the items come newest first. The pointer
// leads into the caller's items and is valid as long as they are.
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
    // A delivered item no longer matches, so a repeated acknowledgement leaves the first one's id
    // and time in place. An item without an owner matches no account.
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

// The owner and the event's origin must both be the given account, the same demand open_row makes
// when the row is read back.
Status insert_artifact_outbox_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                      std::string_view account_ref, const ArtifactOutboxItem& item) {
    using namespace artifact_outbox;
    if (!item.owner_account_ref) return fail("local-only artifacts cannot enter continuity outbox");
    TRY(parse_account_authority_ref(*item.owner_account_ref));
    if (*item.owner_account_ref != account_ref) return fail(kOtherAccount);
    TRY(parse_account_authority_ref(item.event.origin.account_ref));
    if (item.event.origin.account_ref != account_ref) return fail(kOtherAccount);
    const auto text = TRY(ArtifactOutboxItem_write_json(item));
    // The device column has to be the event's origin device, because open_row refuses a row where
    // the two differ.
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
    using artifact_outbox::ProvenOutbox;
    const auto proven = artifact_outbox::proven_outbox(db, authority.active_account_ref);
    return artifact_outbox::with_proven_outbox(proven, db, data_keys, authority, [](const ProvenOutbox& outbox) {
        std::vector<ArtifactOutboxItem> items;
        items.reserve(outbox.newest_first.size());
        // The item cannot be null here: the read has already failed if a row was refused.
        for (const auto& [order, receipt_id] : outbox.newest_first) items.push_back(*outbox.rows.at(receipt_id).item);
        return items;
    });
}

Result<std::vector<artifacts::ArtifactOutboxReceipt>> read_artifact_outbox_receipts(WorkspaceDatabase& db,
                                                                                    OsKeyringKeyStore& data_keys,
                                                                                    const AccountAuthority& authority) {
    std::vector<artifacts::ArtifactOutboxReceipt> receipts;
    // The order, newest first, and the failures are those of the item read.
    for (const auto& item : TRY(read_artifact_outbox_items(db, data_keys, authority)))
        receipts.push_back(artifact_outbox_receipt(item));
    return receipts;
}

Result<ArtifactOutboxReadiness> check_artifact_outbox_ready(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                                            const AccountAuthority& authority) {
    using artifact_outbox::ProvenOutbox;
    // Every item is proven, as a queue reads them, before the store is touched.
    const auto outbox = artifact_outbox::proven_outbox(db, authority.active_account_ref);
    // The 0 is a placeholder, as only the success of the proof matters.
    TRY(artifact_outbox::with_proven_outbox(outbox, db, keys.data_keys, authority,
                                            [](const ProvenOutbox&) { return 0; }));
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    // The key itself is not kept; the call is there so that a missing one fails now and not in the
    // middle of a queue.
    TRY(with_installation_signing_key(identity, keys.signing_keys));
    // The lookup shares ownership of the outbox, which keeps it from being let go while the
    // readiness is held. It answers from the cache as last updated and reads no table.
    return ArtifactOutboxReadiness{
        .device_id = identity.device_id,
        .own_receipt_under = [outbox, device_id = identity.device_id](std::string_view key) {
            // Called from outside a proven read, so it has to take the lock itself.
            std::lock_guard lock(outbox->mutex);
            return artifact_outbox::own_receipt_under(*outbox, key, device_id);
        }};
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
    // The ownership checks come before the installation identity is ensured, so a record that may
    // not be queued causes no work on keys.
    if (!record.owner_account_ref) return fail("local-only artifacts cannot enter continuity sync");
    const auto& owner = *record.owner_account_ref;
    TRY(parse_account_authority_ref(owner));
    if (owner != account) return fail(artifact_outbox::kOtherAccount);
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    // The signing key must be available before the search and the append begin.
    TRY(with_installation_signing_key(identity, keys.signing_keys));
    const auto stream_id = TRY(derive_artifact_continuity_stream_id(owner));
    const auto key = artifact_outbox_idempotency_key(record);
    const auto fingerprint = TRY(artifact_outbox_request_fingerprint(record));

    if (const auto earlier =
            TRY(artifact_outbox::find_earlier(db, keys.data_keys, authority, identity, key, ready))) {
        // The same key with another fingerprint means that the record differs although artifact,
        // revision and content hash are equal, which is refused. With an equal fingerprint the
        // earlier receipt is returned and no second event is made.
        if (earlier->request_fingerprint != fingerprint)
            return fail("Artifact idempotency key was reused with different content.");
        return artifact_outbox_receipt(*earlier);
    }

    std::optional<std::string> blob_sha256;
    // A blob id without a manifest row or hash is no error; the event then goes out without the
    // hash.
    if (record.blob_id) blob_sha256 = TRY(read_artifact_blob_sha256(db, *record.blob_id, account));
    const std::vector<LocalContinuityChange> changes{
        artifact_continuity_change(record, account, blob_sha256, now_rfc3339_utc(clock))};
    // Filled by the hook below, because the envelope with its event id exists only once the append
    // has made it.
    std::optional<ArtifactOutboxItem> queued;
    LocalContinuityAppendOptions options;
    // Writes the item on the connection the append passes in, and an error in here is reported to
    // the append. It captures local variables by reference, so it must not be called after this
    // function returns.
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
        // Comes last in the hook, so a change of account during the append makes the hook fail.
        return require_unchanged_account_authority(connection, authority);
    };
    TRY(append_local_continuity_events(db, keys, stream_id, changes, options, clock));
    // Tells an append that succeeded without running the hook from a real queueing; the receipt
    // below needs the item.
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
    // Counts only the rows changed by this call, so a repeated acknowledgement gives 0.
    std::int64_t marked = 0;
    ContinuityDataKeyCache cache;
    // Read straight from the table and not through the cache, which would fail as a whole over a
    // single bad row.
    for (const auto& row : TRY(read_continuity_receipts(db, account, kArtifactOutboxKind))) {
        auto item = open_row(db, data_keys, account, row, &cache);
        // A row that cannot be opened is reported and skipped, so it does not keep the others from
        // being marked.
        if (!item) {
            std::fprintf(stderr, "artifact outbox: receipt %s left unmarked: %s\n", row.receipt_id.c_str(),
                         item.error().c_str());
            continue;
        }
        if (!artifact_outbox_item_matches_acknowledgement(*item, account, stream_id, event_ids)) continue;
        item->status = "delivered";
        // Ties the item to the acknowledgement that delivered it; the receipt hands this id out
        // later.
        item->sync_receipt_id = std::string(ack_id);
        item->updated_at = now_rfc3339_utc(clock);
        // The status goes both into the row and into the sealed text, so the two stay equal. The
        // cached copy is not touched here: the next cached read finds the row changed and opens it
        // again.
        TRY(reseal_continuity_receipt(db, data_keys, account, kArtifactOutboxKind, item->receipt_id,
                                      item->event.origin.device_id, item->status,
                                      TRY(ArtifactOutboxItem_write_json(*item))));
        ++marked;
    }
    // Compared once after the loop; if the account changed, the caller gets the error instead of a
    // count.
    TRY(require_unchanged_account_authority(db, authority));
    return marked;
}

}  // namespace orvel
