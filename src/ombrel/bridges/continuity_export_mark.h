#pragma once
// How far a producer's export has looked through its own store, so a sync
// looks only at the records stored since: the source position of the newest
// record looked at, and the head of the producer's stream when the mark was
// written. A mark whose head no longer is the stream's (the ledger was reset
// or rewritten), or whose record no longer is at its position (the store was
// reset), is no mark: the walk starts over from the first record, and the
// ledger's event ids still keep any record from going twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ContinuityExportMark {
    std::int64_t source_position = 0;
    std::string source_event_id;
    ContinuityStreamHead head;
};

// The stored mark of the account's stream when its head is still the
// stream's; the caller checks the source position against its own store.
Result<std::optional<ContinuityExportMark>> read_continuity_export_mark(WorkspaceDatabase& db,
                                                                        std::string_view account_ref,
                                                                        std::string_view stream_id);

// Inside the transaction that looked at the record last: the mark at that
// record and at the stream's head now.
Status write_continuity_export_mark(WorkspaceDatabase& db, std::string_view account_ref, std::string_view stream_id,
                                    std::int64_t source_position, std::string_view source_event_id,
                                    const Clock& clock);

// The same in a transaction of its own, for a batch that appended nothing;
// the authority must be unchanged at its commit.
Status commit_continuity_export_mark(WorkspaceDatabase& db, const AccountAuthority& authority,
                                     std::string_view stream_id, std::int64_t source_position,
                                     std::string_view source_event_id, const Clock& clock);

}  // namespace orvel
