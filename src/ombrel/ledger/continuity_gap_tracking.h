#pragma once
// Ranges missing before a pushed event: asked back from the pushing phone while
// it may still resupply them, given up (the stream re-baselined at the phone's
// position) once the floor of the range has waited six hours or been asked for
// with a third different range. Both steps run inside the push's transaction.
#include <string_view>
#include <variant>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_receipts.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::int64_t kContinuityGapPatienceSeconds = 21600;
inline constexpr std::int64_t kContinuityGapMostRangesPerFloor = 2;

struct ContinuityGapAbandoned {};
using ContinuityGapDecision = std::variant<ContinuityGap, ContinuityGapAbandoned>;

struct ContinuityGapContext {
    WorkspaceDatabase& db;
    OsKeyringKeyStore& data_keys;
    const AccountAuthority& captured;
    std::string_view trusted_device_id;
    std::string_view now;
};

// last_sequence: the highest stored sequence of the envelope's stream.
Result<ContinuityGapDecision> track_continuity_gap(const ContinuityGapContext& context,
                                                   const ContinuityEventEnvelope& envelope,
                                                   std::int64_t last_sequence);

// Marks repaired every requested gap of the stream whose range is now stored,
// whichever device sent the events.
Status repair_continuity_gaps(WorkspaceDatabase& db, std::string_view stream_id, std::string_view now);

}  // namespace orvel
