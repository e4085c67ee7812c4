#pragma once
// Every local overwatch work event the phone has not received, appended to the
// account's overwatch stream as a signed, hash-chained "work.event.appended"
// event. What was exported is decided per event against the ledger, by the
// event's deterministic id; what the phone sent is never sent back. A sync
// looks only at the events stored since the last one looked.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "overwatch/overwatch_work_events.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Idempotency keys of events that came from the phone.
inline constexpr std::string_view kOverwatchImportKeyPrefix = "continuity-import.";

// "event.orvel.overwatch." and 24 hex digits of SHA-256 of the local event id.
std::string derive_overwatch_continuity_event_id(std::string_view local_event_id);
// "work.overwatch." and 32 hex digits of SHA-256 of the work id.
std::string derive_overwatch_work_ref(std::string_view work_id);
// "authority.overwatch." and 32 hex digits of SHA-256 of "<id>:RuntimeObserver"
// or "<id>:IndependentVerifier".
std::string derive_overwatch_authority_ref(std::string_view authority_id, WorkAuthorityKind kind);

// 64 lower-case hex digits of SHA-256 of the value's canonical text.
Result<std::string> hash_json_value_sha256(const nlohmann::json& value);
// Inserts the text under the key only when there is one.
void put_optional_json_string_field(nlohmann::json& object, std::string_view key,
                                    const std::optional<std::string>& text);
// The payload data of one record: no work or authority id, only their digests,
// and each proof only as its digest.
Result<nlohmann::json> build_overwatch_continuity_data(const WorkEventRecord& record);

// The change for one local record; nothing for the phone's own records, for
// those exported before and for one whose exported form fails the payload
// check, which is named on standard error so one bad local event cannot stop
// every later sync.
Result<std::optional<LocalContinuityChange>> pending_overwatch_continuity_change(WorkspaceDatabase& db,
                                                                                const WorkEventRecord& record);

// The number appended. The records stored since the last sync looked (its
// mark) are taken in local sequence order, at most `batch_size` (and
// kLocalContinuityBatchSize) to a transaction that also moves the mark, with a
// pause between two batches; the installation signing key is read once.
Result<std::int64_t> materialize_overwatch_continuity_events(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                                             const AccountAuthority& authority,
                                                             const Clock& clock = system_clock(),
                                                             std::size_t batch_size = kLocalContinuityBatchSize);
// The same over the process's credential store.
Result<std::int64_t> materialize_overwatch_continuity_events(WorkspaceDatabase& db, const AccountAuthority& authority);

// The doorbell preparation's overwatch step, for install_continuity_materialisers.
ContinuityMaterialiser overwatch_continuity_materialiser();

}  // namespace orvel
