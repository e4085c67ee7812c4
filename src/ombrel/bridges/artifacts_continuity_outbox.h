#pragma once
// The artifact outbox: for every artifact event the desktop appended, one
// sealed item in the continuity receipts table (kind "desktop-artifact-outbox")
// naming the change by its idempotency key and fingerprint, "queued" until the
// phone's signed acknowledgement of the artifact stream lists its event.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_authority.h"
#include "artifacts/artifact_record.h"
#include "artifacts/artifact_result_forms.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kArtifactOutboxKind = "desktop-artifact-outbox";
inline constexpr std::string_view kArtifactOutboxDispatchDependency =
    "Waiting for an authenticated Ombrel pull and matching signed acknowledgement";

struct ArtifactOutboxItem {
    std::string receipt_id;
    std::string idempotency_key;
    std::string request_fingerprint;
    std::string status;
    ContinuityEventEnvelope event;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> sync_receipt_id;
    std::optional<std::string> owner_account_ref;

    bool operator==(const ArtifactOutboxItem&) const = default;
};

// Compact, the nine members in declared order, absent texts as null.
Result<std::string> ArtifactOutboxItem_write_json(const ArtifactOutboxItem& item);
// An object (unknown keys skipped, a repeated one refused) or an array of the
// members in order, of which only the owner may be left out.
Result<ArtifactOutboxItem> ArtifactOutboxItem_deserialize_from_str(std::string_view text);

// "receipt.artifact.outbox." and the first 24 hex digits of SHA-256 of the event id.
std::string artifact_outbox_receipt_id(std::string_view event_id);
// "artifact:<id>:<revision>:<content hash>".
std::string artifact_outbox_idempotency_key(const artifacts::ArtifactRecord& record);
// SHA-256 of the canonical text of all 18 members of the record.
Result<std::string> artifact_outbox_request_fingerprint(const artifacts::ArtifactRecord& record);

// The first item (in the order given) under the key whose event this
// installation's device authored; another device's item never matches.
const ArtifactOutboxItem* find_own_artifact_outbox_item(std::span<const ArtifactOutboxItem> items,
                                                        std::string_view idempotency_key,
                                                        const OmbrelInstallationIdentity& identity);
// Undelivered, owned by the account, on the stream, and one of the event ids.
bool artifact_outbox_item_matches_acknowledgement(const ArtifactOutboxItem& item, std::string_view account_ref,
                                                  std::string_view stream_id, std::span<const std::string> event_ids);

// The view the front end is given.
artifacts::ArtifactOutboxReceipt artifact_outbox_receipt(const ArtifactOutboxItem& item);

// Inside the caller's transaction.
Status insert_artifact_outbox_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                      std::string_view account_ref, const ArtifactOutboxItem& item);

// Newest first. Fails closed: one row that does not open, decode or bind to
// the account fails the whole read with that row's text. Each row is opened and
// checked when first read and again once written (the receipt change log names
// it); between, the process keeps what it proved.
Result<std::vector<ArtifactOutboxItem>> read_artifact_outbox_items(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                                   const AccountAuthority& authority);
Result<std::vector<artifacts::ArtifactOutboxReceipt>> read_artifact_outbox_receipts(WorkspaceDatabase& db,
                                                                                    OsKeyringKeyStore& data_keys,
                                                                                    const AccountAuthority& authority);

// What the readiness check proved: the receipt id of this installation's
// newest item under an idempotency key. An item's key never changes, so the
// queue that follows looks its key up here and opens only that one row.
struct ArtifactOutboxReadiness {
    std::string device_id;
    std::function<std::optional<std::string>(std::string_view key)> own_receipt_under;
};

// What must hold before an artifact change is stored, so that the change can
// also be queued: the account's outbox reads, and the installation identity
// and its signing key load.
Result<ArtifactOutboxReadiness> check_artifact_outbox_ready(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                                            const AccountAuthority& authority);

// The record's event appended and its item stored in one immediate
// transaction; an earlier own item under the same key with the same
// fingerprint is answered again without a new event.
Result<artifacts::ArtifactOutboxReceipt> queue_artifact_continuity_event(WorkspaceDatabase& db,
                                                                         LocalContinuityAppendKeys keys,
                                                                         const artifacts::ArtifactRecord& record,
                                                                         const AccountAuthority& authority,
                                                                         const Clock& clock = system_clock());
// The same after the readiness check of this command: the whole outbox was
// read there, so here only the earlier item under the key, if any, is opened.
Result<artifacts::ArtifactOutboxReceipt> queue_artifact_continuity_event(WorkspaceDatabase& db,
                                                                         LocalContinuityAppendKeys keys,
                                                                         const ArtifactOutboxReadiness& ready,
                                                                         const artifacts::ArtifactRecord& record,
                                                                         const AccountAuthority& authority,
                                                                         const Clock& clock = system_clock());

// Runs inside the acknowledgement's transaction; the number of items marked. A
// row that fails its checks is named on stderr and left as it is, so one
// damaged row cannot refuse every acknowledgement of the account.
Result<std::int64_t> mark_artifact_outbox_receipts_delivered(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                             const AccountAuthority& authority,
                                                             std::string_view stream_id,
                                                             std::span<const std::string> event_ids,
                                                             std::string_view ack_id,
                                                             const Clock& clock = system_clock());

}  // namespace orvel
