#pragma once
// Holes the desktop found in a phone's streams, asked back from that phone, and
// the cursor a pull page moves a stream to.
#include <span>
#include <string_view>
#include <vector>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/ledger/continuity_receipts.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::size_t kRequestedGapPage = 8;

struct RequestedContinuityGaps {
    std::vector<ContinuityGap> gaps;  // at most 8, by stream then missingFrom
    bool more = false;
};

Result<RequestedContinuityGaps> read_requested_continuity_gaps(WorkspaceDatabase& db, std::string_view device_id);
// The same under an account the caller already read.
Result<RequestedContinuityGaps> read_requested_continuity_gaps(WorkspaceDatabase& db, std::string_view account,
                                                               std::string_view device_id);

// The last envelope of the cursor's stream in page order moves the cursor to it;
// without one the cursor comes back as requested.
ContinuityCursor advance_continuity_cursor(const ContinuityCursor& requested,
                                           std::span<const ContinuityEventEnvelope> page);

}  // namespace orvel
