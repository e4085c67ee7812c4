#pragma once
// What a session shows when its work waits for system resources, or goes on with
// less headroom than usual. Both are best effort: their failures are only logged.
#include <string_view>

namespace orvel {

struct PellionRuntime;

// "Queued — waiting for safe system resources" and one "deferred" event, unless the
// session already says the same (reasons compared with their numbers masked).
void defer_pellion_session_for_resources(PellionRuntime& runtime, std::string_view owner_account_ref,
                                         std::string_view session_id, std::string_view reason);
// A "warned" event for the signed-in account's session; the status line stays.
void record_pellion_low_resource_warning(PellionRuntime& runtime, std::string_view session_id,
                                         std::string_view warning);

}  // namespace orvel
