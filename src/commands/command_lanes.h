#pragma once
// Which synchronous calls may take long (a sync, an export, a scan, a call to
// another machine) and which resource each call works on, so the dispatcher can
// run the long ones off the calling thread and keep every lane in arrival order.
#include <vector>

#include "commands/command_table.h"

namespace orvel {

// The rows with their order and lane set; rows of no lane keep their defaults.
std::vector<CommandRow> with_command_lanes(std::vector<CommandRow> rows);

}  // namespace orvel
