/*
 * Claims a stored plan for one session, deciding from the status that read_plan returns and
 * writing through save_plan, which validates and stamps the plan again.
 */
#include "plans/plan_pick_up.h"

#include "plans/plans_store.h"

namespace orvel {

Result<Plan> mark_plan_picked_up(db::Connection& db, std::string_view owner, std::string_view plan_id,
                                 std::string_view coding_session_id, const Clock& clock) {
    auto plan = TRY(read_plan(db, owner, plan_id));
    if (!plan) return fail(std::string(kPlanNoLongerExists));
    if (plan->status == "picked_up") {
        // A picked_up plan that records no session is refused like one held by another.
        if (plan->picked_up_by && *plan->picked_up_by == coding_session_id) return std::move(*plan);
        return fail(std::string(kPlanPickedUpElsewhere));
    }
    plan->status = "picked_up";
    plan->picked_up_by = std::string(coding_session_id);
    plan->picked_up_at = plan_time_now(clock);
    return save_plan(db, owner, std::move(*plan), clock);
}

}  // namespace orvel
