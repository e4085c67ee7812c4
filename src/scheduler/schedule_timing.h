#pragma once
// When a schedule runs next and how an overdue one catches up. Pure functions
// of the rule and the instants passed in; every computation is in UTC.
#include <optional>

#include "core/result.h"
#include "core/strict_utc_timestamp.h"
#include "scheduler/schedule_rule.h"

namespace orvel {

// The first run strictly after the from-instant. Grids count whole minutes,
// hours or days since 1970-01-01T00:00:00Z.
Result<StrictUtcInstant> compute_next_schedule_run(const ScheduleRule& rule, const StrictUtcInstant& from);

struct ScheduleCatchUp {
    StrictUtcInstant latest;
    StrictUtcInstant next;
};

// Nothing while the due instant is later than now; else the last slot of the
// grid anchored at the due instant that is not after now, and the slot after it.
Result<std::optional<ScheduleCatchUp>> compute_schedule_catch_up(const ScheduleRule& rule, const StrictUtcInstant& due,
                                                                 const StrictUtcInstant& now);

}  // namespace orvel
