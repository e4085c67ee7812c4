#pragma once
// The state of one unit of work, folded from its events on every read: nothing
// of it is stored.
#include <span>
#include <string_view>

#include "core/result.h"
#include "overwatch/overwatch_records.h"

namespace orvel {

// Fails with "overwatch replay crossed an account or work boundary" or
// "overwatch local sequence is not strictly increasing".
Result<WorkSnapshot> project_work_snapshot(std::string_view owner_account_ref, std::string_view work_id,
                                           std::span<const WorkEventRecord> events);

}  // namespace orvel
