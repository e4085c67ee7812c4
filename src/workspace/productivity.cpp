/*
 * Supplies a productivity state without entries, stamped with the current time.
 */
#include "workspace/productivity.h"

#include "core/time.h"

namespace orvel {

ProductivityState empty_productivity_snapshot() {
    ProductivityState state;
    state.updated_at = now_rfc3339_utc();
    return state;
}

}  // namespace orvel
