/*
 * Maps fact scopes to their text form and builds capture records with their fixed defaults.
 */
#include "memory/node/memory_capture_records.h"

#include <array>

namespace orvel {

namespace {

// Indexed by the numeric value of ProfileFactScope, so the order must follow the enumerators; a
// new scope needs its text at the same position.
constexpr std::array<std::string_view, 4> profile_fact_scope_texts = {"user_global", "project_scoped", "agent_scoped",
                                                                      "conversation_scoped"};

}  // namespace

std::string_view profile_fact_scope_text(ProfileFactScope scope) {
    return profile_fact_scope_texts[static_cast<std::size_t>(scope)];
}

ProfileFactCandidate create_profile_fact_candidate(std::string key, std::string value, std::string reason) {
    ProfileFactCandidate candidate;
    // The key is copied here before the next line moves it away; swapped, the category could end
    // up empty.
    candidate.category = key;
    candidate.key = std::move(key);
    candidate.value = std::move(value);
    candidate.confidence = "high";
    candidate.provenance = "user_stated";
    candidate.reason = std::move(reason);
    return candidate;
}

// Skipped and blocked outcomes carry no memory id or key, only the reason, which the context card
// may quote.
ProfileFactCaptureOutcome skipped_capture_outcome(std::string reason) {
    return ProfileFactCaptureOutcome{std::move(reason), std::nullopt, std::nullopt, CaptureOutcomeStatus::skipped};
}

ProfileFactCaptureOutcome blocked_capture_outcome(std::string reason) {
    return ProfileFactCaptureOutcome{std::move(reason), std::nullopt, std::nullopt, CaptureOutcomeStatus::blocked};
}

}  // namespace orvel
