#pragma once
// Cancellations asked in this process, by run id: a provider call in flight ends on
// one at once instead of at the run's next checkpoint (a stalled stream may hold it).
#include <string_view>

namespace orvel {

void signal_quarn_run_cancellation(std::string_view run_id);
bool is_quarn_run_cancellation_signalled(std::string_view run_id);
// The run's thread, as it ends.
void forget_quarn_run_cancellation(std::string_view run_id);

}  // namespace orvel
