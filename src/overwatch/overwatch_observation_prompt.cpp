/*
 * Builds the text of a model prompt: fixed instructions and an answer schema first, then one line
 * for each of six snapshot fields. The states are printed through name tables indexed by the
 * enum's number, so tables and enums must keep the same order. Nothing is kept between calls and
 * there is no error result.
 */
#include "overwatch/overwatch_observation_prompt.h"

#include <array>
#include <string_view>

namespace orvel {

namespace overwatch_observation_prompt {

// A new or moved WorkLifecycle enumerator needs the same change here, or the prompt shows another
// state's name.
constexpr std::array<std::string_view, 7> kLifecycleNames = {"NeverStarted", "Active",    "Waiting",  "Blocked",
                                                             "Succeeded",    "Failed",    "Cancelled"};
constexpr std::array<std::string_view, 4> kEvidenceNames = {"Unverified", "Claimed", "Verified", "Rejected"};
constexpr std::array<std::string_view, 2> kObservationNames = {"Observed", "Lost"};

std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace overwatch_observation_prompt

std::string build_overwatch_observation_prompt(const WorkSnapshot& snapshot) {
    namespace names = overwatch_observation_prompt;
    std::string prompt;
    prompt += "You are ORVEL Overwatch. Review this work snapshot and return JSON only.\n";
    prompt += "Do not invent proof, credentials, or identifiers. Do not quote secrets.\n";
    prompt += "Allowed transitions: blocked, waitingOnYou, verifiedDone, evidenceRejected, terminal, "
              "observationLost, observe.\n";
    // A raw string has no escapes, so the line break after the schema comes from the next append.
    prompt += R"(Schema: {"transition":"waitingOnYou","summary":"short operator-safe note","confidence":"low|medium|high"})";
    prompt += "\nSnapshot:\n";
    prompt += "- lifecycle: " + std::string(names::kLifecycleNames[static_cast<int>(snapshot.lifecycle)]) + "\n";
    prompt += "- evidence: " + std::string(names::kEvidenceNames[static_cast<int>(snapshot.evidence)]) + "\n";
    prompt += "- observation: " + std::string(names::kObservationNames[static_cast<int>(snapshot.observation)]) + "\n";
    prompt += "- interruptRequested: " + std::string(names::flag(snapshot.interrupt_requested)) + "\n";
    prompt += "- interruptAcknowledged: " + std::string(names::flag(snapshot.interrupt_acknowledged)) + "\n";
    // Ids and the terminal receipt are left out, which keeps its summary and proof from the model.
    prompt += "- lastLocalSequence: " + std::to_string(snapshot.last_local_sequence) + "\n";
    return prompt;
}

}  // namespace orvel
