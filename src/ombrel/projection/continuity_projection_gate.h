#pragma once
// The gate every appended continuity event passes before its caller commits:
// one head row per entity decides by last-writer-wins whether the event
// supersedes what was projected, and a winner is handed to its domain's read
// models. Runs inside the caller's write transaction and opens none; an error
// means the caller rolls its append back.
#include <cstdint>
#include <optional>
#include <string>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The stored head's members the decision reads.
struct ContinuityEntityHead {
    std::string event_id;
    std::int64_t revision = 0;
    bool tombstone = false;
    std::string hlc_wall_time;
    std::int64_t hlc_counter = 0;
    std::string origin_device_id;
};

struct ContinuityHeadDecision {
    bool incoming_wins = false;
    // Empty for the one plain supersession, which gets no receipt.
    std::optional<std::string> rule;
};

// Last-writer-wins of an incoming event over a stored head.
ContinuityHeadDecision decide_continuity_head(const ContinuityEntityHead& stored,
                                              const ContinuityEventEnvelope& incoming);

// A conflict receipt when the event did not cleanly supersede the head (a loser
// writes nothing, not even the head).
Result<std::optional<ContinuityConflictReceipt>> apply_continuity_event_projection(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityEventEnvelope& envelope);

}  // namespace orvel
