#pragma once
// An observation: the overwatch lane's model judges one work stream from its
// folded snapshot and must answer one small JSON object, accepted only when it
// matches the contract exactly; nothing of it is stored.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "overwatch/overwatch_records.h"
#include "quarn/provider/provider_chat_records.h"

namespace orvel {

struct OverwatchObservation {
    std::string transition;  // blocked, waitingOnYou, verifiedDone, evidenceRejected, terminal, observationLost, observe
    std::string summary;     // 1 to 400 characters, trimmed
    std::string confidence;  // low, medium or high

    bool operator==(const OverwatchObservation&) const = default;
};

// Keys transition, summary, confidence.
nlohmann::ordered_json OverwatchObservation_to_json(const OverwatchObservation& observation);

// One user message holding the prompt, no tools.
quarn::ProviderChatRequest build_overwatch_observation_request(std::string_view model, const WorkSnapshot& snapshot);

// The whole trimmed reply must be the object; every fault gives none.
std::optional<OverwatchObservation> parse_overwatch_observation(const std::optional<std::string>& reply_text);

}  // namespace orvel
