#pragma once
// The state change of an overwatch work item and its JSON names.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

enum class OverwatchTransition {
    Blocked,
    WaitingOnYou,
    VerifiedDone,
    EvidenceRejected,
    Terminal,
    ObservationLost,
};

// "blocked", "waitingOnYou", "verifiedDone", "evidenceRejected", "terminal", "observationLost".
std::string_view overwatch_transition_name(OverwatchTransition transition);
nlohmann::json overwatch_transition_to_json_value(OverwatchTransition transition);

struct OverwatchTransitionItem {
    std::string work_identity;
    OverwatchTransition transition = OverwatchTransition::Blocked;
    std::string preview;
};

// {"preview", "transition", "workIdentity"}: an assembled value, keys in byte order.
nlohmann::json overwatch_transition_item_to_json_value(const OverwatchTransitionItem& item);

}  // namespace orvel
