#pragma once
// The prompt an observation sends the overwatch lane's model: fixed lines and
// six fields of the folded snapshot, never a free text of the stream's events.
#include <string>

#include "overwatch/overwatch_records.h"

namespace orvel {

std::string build_overwatch_observation_prompt(const WorkSnapshot& snapshot);

}  // namespace orvel
