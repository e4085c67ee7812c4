#pragma once
// The continuity ledger: one row per event of the signed-in account, desktop
// and phone events alike. Ids, positions, clock, hashes and signature stay in
// the clear for chain checks and pulls; the payload and the whole envelope are
// sealed under the event's binding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/crypto/field_at_rest.h"
#include "workspace/workspace_db.h"

namespace orvel {

// field: "payload" or "envelope".
ProtectedFieldBinding ledger_row_binding(std::string_view account_ref, const ContinuityEventEnvelope& envelope,
                                         std::string field);

// 0 when the stream has no rows.
Result<std::int64_t> read_last_continuity_stream_sequence(WorkspaceDatabase& db, std::string_view stream_id);
Result<std::optional<std::string>> read_continuity_event_content_hash(WorkspaceDatabase& db,
                                                                     std::string_view event_id);
// Checks the account and the chain link, seals, and inserts one row; the
// envelope itself is not validated (producers build valid ones, the push
// validates the phone's first).
Status insert_continuity_ledger_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                      const ContinuityEventEnvelope& envelope, std::string_view received_at);

// The stored envelope of an event, opened.
Result<std::optional<ContinuityEventEnvelope>> read_continuity_ledger_envelope(WorkspaceDatabase& db,
                                                                               OsKeyringKeyStore& data_keys,
                                                                               std::string_view event_id);

}  // namespace orvel
