#include "core/overwatch_transition.h"

#include <array>
#include <utility>
#include <nlohmann/json.hpp>

namespace orvel {

namespace {

constexpr std::array<std::pair<OverwatchTransition, std::string_view>, 6> names{{
    {OverwatchTransition::Blocked, "blocked"},
    {OverwatchTransition::WaitingOnYou, "waitingOnYou"},
    {OverwatchTransition::VerifiedDone, "verifiedDone"},
    {OverwatchTransition::EvidenceRejected, "evidenceRejected"},
    {OverwatchTransition::Terminal, "terminal"},
    {OverwatchTransition::ObservationLost, "observationLost"},
}};

}  // namespace

std::string_view overwatch_transition_name(OverwatchTransition transition) {
    for (const auto& [value, name] : names)
        if (value == transition) return name;
    return "blocked";  // unreachable for a valid enumerator
}

nlohmann::json overwatch_transition_to_json_value(OverwatchTransition transition) {
    return std::string(overwatch_transition_name(transition));
}

nlohmann::json overwatch_transition_item_to_json_value(const OverwatchTransitionItem& item) {
    return nlohmann::json{{"workIdentity", item.work_identity},
                          {"transition", overwatch_transition_to_json_value(item.transition)},
                          {"preview", item.preview}};
}

}  // namespace orvel
