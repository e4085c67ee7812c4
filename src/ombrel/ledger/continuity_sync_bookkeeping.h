#pragma once
// Small per-account bookkeeping of sync: the page last served to a device for a
// stream (an acknowledgement must name one of its events), the gaps still open,
// and the conflicts recorded last.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "ombrel/ledger/continuity_push.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ServedCursor {
    ContinuityCursor cursor;
    std::vector<std::string> event_ids;
    std::string served_at;
    std::int64_t served_through_sequence = 0;
};

struct OpenContinuityGap {
    std::string stream_id;
    std::string device_id;
    std::int64_t missing_from = 0;
    std::int64_t missing_through = 0;
    std::string status;
    std::string requested_at;

    bool operator==(const OpenContinuityGap&) const = default;
};

struct RecentContinuityConflicts {
    std::vector<ContinuityConflictReceipt> conflicts;  // the 4 newest
    bool more = false;
};

// A later page for the same device and stream replaces the earlier one.
Status record_served_cursor(WorkspaceDatabase& db, std::string_view device_id, std::string_view stream_id,
                            const ServedCursor& served);
// The same under an account the caller already read.
Status record_served_cursor(WorkspaceDatabase& db, std::string_view account, std::string_view device_id,
                            std::string_view stream_id, const ServedCursor& served);
Status delete_served_cursor(WorkspaceDatabase& db, std::string_view device_id, std::string_view stream_id);
// Requested and abandoned gaps, by request time, stream and range.
Result<std::vector<OpenContinuityGap>> read_ombrel_continuity_gaps(WorkspaceDatabase& db);
Result<RecentContinuityConflicts> read_recent_continuity_conflicts(WorkspaceDatabase& db,
                                                                   OsKeyringKeyStore& data_keys);
Result<RecentContinuityConflicts> read_recent_continuity_conflicts(WorkspaceDatabase& db,
                                                                   OsKeyringKeyStore& data_keys,
                                                                   const std::string& account);

}  // namespace orvel
