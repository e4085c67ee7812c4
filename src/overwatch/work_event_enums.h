#pragma once
// The enumerations of overwatch events and snapshots, written as their JSON
// strings. Their order is the order the snapshot fold compares.
#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

enum class WorkAuthorityKind { runtime_observer, independent_verifier };
enum class WorkLifecycle { never_started, active, waiting, blocked, succeeded, failed, cancelled };
enum class EvidenceState { unverified, claimed, verified, rejected };
enum class ObservationState { observed, lost };
enum class TerminalOutcome { succeeded, failed, cancelled };
enum class ClaimVerdict { verified, rejected };

inline constexpr std::array<std::string_view, 2> kWorkAuthorityKindNames = {"runtime_observer", "independent_verifier"};
inline constexpr std::array<std::string_view, 7> kWorkLifecycleNames = {
    "never_started", "active", "waiting", "blocked", "succeeded", "failed", "cancelled"};
inline constexpr std::array<std::string_view, 4> kEvidenceStateNames = {"unverified", "claimed", "verified",
                                                                        "rejected"};
inline constexpr std::array<std::string_view, 2> kObservationStateNames = {"observed", "lost"};
inline constexpr std::array<std::string_view, 3> kTerminalOutcomeNames = {"succeeded", "failed", "cancelled"};
inline constexpr std::array<std::string_view, 2> kClaimVerdictNames = {"verified", "rejected"};

std::string_view work_enum_name(WorkAuthorityKind value);
std::string_view work_enum_name(WorkLifecycle value);
std::string_view work_enum_name(EvidenceState value);
std::string_view work_enum_name(ObservationState value);
std::string_view work_enum_name(TerminalOutcome value);
std::string_view work_enum_name(ClaimVerdict value);

// The JSON string values, for writers that build values rather than text.
nlohmann::json work_enum_json(WorkLifecycle value);
nlohmann::json work_enum_json(TerminalOutcome value);

std::optional<WorkAuthorityKind> work_authority_kind_from_name(std::string_view name);

// A JSON string naming a value, or the one-member {"<name>": null} form; other
// strings fail with the unknown-variant text, other kinds expect "string or map".
Result<WorkLifecycle> WorkLifecycle_deserialize_value(const nlohmann::json& value);
Result<TerminalOutcome> TerminalOutcome_deserialize_value(const nlohmann::json& value);
Result<ClaimVerdict> ClaimVerdict_deserialize_value(const nlohmann::json& value);

// never_started, active, waiting and blocked; the other three are terminal.
inline bool is_open_lifecycle(WorkLifecycle value) { return value <= WorkLifecycle::blocked; }
WorkLifecycle lifecycle_of_outcome(TerminalOutcome outcome);

}  // namespace orvel
