#pragma once
// A Coding session taking a plan: once picked up, a plan belongs to that session.
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "core/time.h"
#include "plans/plan_record.h"

namespace orvel {

inline constexpr std::string_view kPlanNoLongerExists = "That plan no longer exists.";
inline constexpr std::string_view kPlanPickedUpElsewhere = "That plan was already picked up by another Coding session.";

// The same session again answers the stored plan and writes nothing.
Result<Plan> mark_plan_picked_up(db::Connection& db, std::string_view owner, std::string_view plan_id,
                                 std::string_view coding_session_id, const Clock& clock = system_clock());

}  // namespace orvel
