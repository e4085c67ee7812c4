#pragma once
// The node lane's background cognition run after a node context request. The
// lanes live above this area, so start-up installs their start here; until
// then nothing runs and the queued tasks wait for it.
#include <functional>
#include <string_view>

namespace orvel {

void install_node_lane_start(std::function<void(std::string_view account_ref)> start);
void start_node_lane_run(std::string_view account_ref);

}  // namespace orvel
