/*
 * Turns the overwatch enumerations into their JSON names and back. Both directions rest on a
 * name's position in its array in the header, so enumerators and names must be reordered together.
 * The JSON readers hand the value to `value_variant` and cast the index it yields, passing its
 * error on.
 */
#include "overwatch/work_event_enums.h"

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"

namespace orvel {

// The enumerator's number indexes the array with no range check, so a value cast from an unchecked
// integer would read outside it.
std::string_view work_enum_name(WorkAuthorityKind value) { return kWorkAuthorityKindNames[static_cast<int>(value)]; }
std::string_view work_enum_name(WorkLifecycle value) { return kWorkLifecycleNames[static_cast<int>(value)]; }
std::string_view work_enum_name(EvidenceState value) { return kEvidenceStateNames[static_cast<int>(value)]; }
std::string_view work_enum_name(ObservationState value) { return kObservationStateNames[static_cast<int>(value)]; }
std::string_view work_enum_name(TerminalOutcome value) { return kTerminalOutcomeNames[static_cast<int>(value)]; }
std::string_view work_enum_name(ClaimVerdict value) { return kClaimVerdictNames[static_cast<int>(value)]; }

nlohmann::json work_enum_json(WorkLifecycle value) { return std::string(work_enum_name(value)); }
nlohmann::json work_enum_json(TerminalOutcome value) { return std::string(work_enum_name(value)); }

// The match is exact, including case; a name not in the array gives nullopt.
std::optional<WorkAuthorityKind> work_authority_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kWorkAuthorityKindNames.size(); ++i)
        if (kWorkAuthorityKindNames[i] == name) return static_cast<WorkAuthorityKind>(i);
    return std::nullopt;
}

Result<WorkLifecycle> WorkLifecycle_deserialize_value(const nlohmann::json& value) {
    return static_cast<WorkLifecycle>(TRY(value_variant(value, kWorkLifecycleNames)));
}

Result<TerminalOutcome> TerminalOutcome_deserialize_value(const nlohmann::json& value) {
    return static_cast<TerminalOutcome>(TRY(value_variant(value, kTerminalOutcomeNames)));
}

Result<ClaimVerdict> ClaimVerdict_deserialize_value(const nlohmann::json& value) {
    return static_cast<ClaimVerdict>(TRY(value_variant(value, kClaimVerdictNames)));
}

// Mapped by name because the numbers differ: `cancelled` is 2 as an outcome but 6 as a lifecycle,
// so a plain cast would yield `waiting`.
WorkLifecycle lifecycle_of_outcome(TerminalOutcome outcome) {
    switch (outcome) {
        case TerminalOutcome::succeeded: return WorkLifecycle::succeeded;
        case TerminalOutcome::failed: return WorkLifecycle::failed;
        case TerminalOutcome::cancelled: return WorkLifecycle::cancelled;
    }
    return WorkLifecycle::failed;
}

}  // namespace orvel
