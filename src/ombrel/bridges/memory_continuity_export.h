#pragma once
// The memory store's accepted, standard-classified continuity events that this
// installation authored, appended to the account's memory stream as signed,
// hash-chained ledger events, for the paired phone to pull.
#include <cstdint>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MemoryCommandState;

// The number of events appended to "stream.memory.<account>.<device>". Only
// the events stored since the last sync looked (its mark) are read, and they
// go at most `batch_size` to an immediate transaction, with a pause between two
// batches; a failure keeps the batches before it. Without a bridge, or while
// the memory layer has no session, nothing is pending.
Result<std::int64_t> materialize_memory_continuity_events(WorkspaceDatabase& db, MemoryCommandState* bridge,
                                                          LocalContinuityAppendKeys keys,
                                                          const AccountAuthority& authority,
                                                          const Clock& clock = system_clock(),
                                                          std::size_t batch_size = kLocalContinuityBatchSize);

// The same through the installed bridge and the process's credential store.
Result<std::int64_t> materialize_memory_continuity_events(WorkspaceDatabase& db, const AccountAuthority& authority);

// The doorbell preparation's memory step, for install_continuity_materialisers.
ContinuityMaterialiser memory_continuity_materialiser();

}  // namespace orvel
