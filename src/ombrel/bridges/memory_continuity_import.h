#pragma once
// The "memory" events of a phone's accepted push, checked member by member and
// written to the memory store of the signed-in account.
#include <span>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "memory/store/memory_record.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MemoryCommandState;

// One envelope's record as the memory layer takes it (standard classification),
// or the first refusal of its members.
Result<MemoryRecord> read_memory_continuity_import_record(const ContinuityEventEnvelope& envelope);

// Other domains are passed over. There is no transaction of its own: each
// record is written when reached, so on a failure the earlier ones stay, and a
// repeated push converges since the store takes an event it holds calmly.
// Without a bridge nothing is written.
Status import_memory_continuity_events(WorkspaceDatabase& db, MemoryCommandState* bridge,
                                       std::span<const ContinuityEventEnvelope> envelopes,
                                       const AccountAuthority& authority);

}  // namespace orvel
