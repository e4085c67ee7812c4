/*
 * Collects the distinct lanes of a table's rows; the returned views own no text, so the table must
 * outlive them.
 */
#include "commands/command_lanes.h"

#include <algorithm>

namespace orvel {

std::vector<std::string_view> command_lanes(const CommandTable& table) {
    std::vector<std::string_view> lanes;
    for (const auto& row : table.rows())
        if (!row.lane.empty() && std::find(lanes.begin(), lanes.end(), row.lane) == lanes.end())
            lanes.push_back(row.lane);
    return lanes;
}

}  // namespace orvel
