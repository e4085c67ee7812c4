#pragma once
// Conflict records of the continuity ledger: when two events clash the loser is
// never dropped silently; a receipt names the candidates, the winner and the
// rule that decided, and its whole text is kept sealed in the row's detail.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ContinuityConflictReceipt {
    std::string conflict_id;
    std::string kind;
    std::string entity_id;
    std::int64_t revision = 0;
    std::vector<std::string> candidate_event_ids;
    std::string winner_event_id;
    std::string rule;
    bool retained = true;
    nlohmann::json detail;

    bool operator==(const ContinuityConflictReceipt&) const = default;
};

// The nine members in declaration order.
Result<std::string> ContinuityConflictReceipt_write_json(const ContinuityConflictReceipt& receipt);

// {"rejected":true,"rejectedEnvelope":<written form>}
nlohmann::json build_rejected_envelope_detail(const ContinuityEventEnvelope& envelope);

// One row per account and conflict id. A repeated id keeps the first entity,
// revision, candidates and retained flag and takes the rest from this call.
Status upsert_continuity_conflict(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                  const ContinuityConflictReceipt& receipt, std::string_view created_at);

}  // namespace orvel
