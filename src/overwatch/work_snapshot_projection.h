#pragma once
// The state of one unit of work, folded from its events. The log keeps the
// last fold of each work beside the events; this is the fold itself.
#include <span>
#include <string_view>

#include "core/result.h"
#include "overwatch/overwatch_records.h"

namespace orvel {

// Fails with "overwatch replay crossed an account or work boundary" or
// "overwatch local sequence is not strictly increasing".
Result<WorkSnapshot> project_work_snapshot(std::string_view owner_account_ref, std::string_view work_id,
                                           std::span<const WorkEventRecord> events);

// Evidence claims and terminal reports: what a verdict can judge.
bool is_work_claim(const WorkEventBody& body);

// One event, later than every event already folded, folded into the snapshot
// of its work. `judges_earlier_claim` is read only for a verdict: whether its
// claim id names a claim made earlier in the same work. The same failures as
// project_work_snapshot, and the snapshot is left as it was.
Status fold_work_event(WorkSnapshot& snapshot, const WorkEventRecord& event, bool judges_earlier_claim);

}  // namespace orvel
