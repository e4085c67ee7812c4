#pragma once
// The node lane's background cognition run after a node context request.
// Least form until "Scheduler, overwatch and native lanes" builds the lane:
// there is no lane to start, so nothing runs; the queued tasks wait for it.
#include <string_view>

namespace orvel {

inline void start_node_lane_run(std::string_view /*account_ref*/) {}

}  // namespace orvel
