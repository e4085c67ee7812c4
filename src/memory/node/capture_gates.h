#pragma once
// The two gates in front of candidate classification for facts that do not
// come from the user's own turn: proposals of a provider's background review
// (tied back to the reviewed message) and text an external agent sends.
// Pure: the node store records the outcomes and runs the classification.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time.h"
#include "memory/node/memory_capture_records.h"
#include "memory/node/provider_assisted_capture.h"

namespace orvel {

inline constexpr std::string_view external_gate_rejected = "external_tier1b_gate_rejected";

// Activity id to message; a later message with the same id wins.
std::map<std::string, const CognitionReviewMessage*, std::less<>> build_id_index_map(
    const std::vector<CognitionReviewMessage>& messages);

// Runs of ASCII letters and digits and of letters and numbers from U+00AA up,
// longer than two bytes, each once.
std::set<std::string, std::less<>> collect_distinct_tokens(std::string_view text);
bool is_echo_of_recent_messages(std::string_view text, const std::vector<std::string>& recent_messages);
// At most one preference fact in a short, finished, capitalised sentence.
std::optional<ProfileFactCandidate> distill_external_agent_fact(std::string_view text,
                                                                const std::vector<std::string>& recent_messages);

// The blocked or skipped outcome of external text, or the candidate (its
// source agent set to the turn's agent) to classify.
std::variant<ProfileFactCaptureOutcome, ProfileFactCandidate> screen_external_profile_fact(
    const ProfileFactCaptureTurn& turn);

struct SessionTexts {
    std::string account_principal_id;
    std::string origin_device_id;
    std::string session_text;
};

struct ProviderCaptureItem {
    ProfileFactCaptureTurn turn;
    ProfileFactCandidate candidate;
};

// Each proposal that survives the gate as the turn and candidate to classify,
// in proposal order; secret-bearing, untraceable and agent identity proposals
// are dropped without a trace.
std::vector<ProviderCaptureItem> prepare_provider_assisted_captures(
    const CognitionReviewRequest& request, const std::vector<ProviderAssistedCandidate>& proposals,
    const SessionTexts& session, std::string_view time_text, const Clock& clock);

}  // namespace orvel
