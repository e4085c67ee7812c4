#pragma once
// The body of one overwatch work event: eight kinds, one JSON object tagged by
// "type" with snake_case members (an array of the tag and the fields in order
// is read too). Reading what the writer wrote gives back an equal body.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "overwatch/work_event_enums.h"

namespace orvel {

// The eight kinds, outside the body so each is complete before the variant holds it.
namespace work_event {
struct LifecycleObserved {
    WorkLifecycle state = WorkLifecycle::never_started;
    std::optional<std::string> detail;
    bool operator==(const LifecycleObserved&) const = default;
};
struct ObservationLost {
    std::optional<std::string> detail;
    bool operator==(const ObservationLost&) const = default;
};
struct ObservationRestored {
    std::optional<std::string> detail;
    bool operator==(const ObservationRestored&) const = default;
};
struct InterruptRequested {
    std::optional<std::string> reason;
    bool operator==(const InterruptRequested&) const = default;
};
struct InterruptAcknowledged {
    bool cancelled = false;
    std::optional<std::string> detail;
    bool operator==(const InterruptAcknowledged&) const = default;
};
struct EvidenceClaimed {
    std::string summary;
    nlohmann::json proof;
    bool operator==(const EvidenceClaimed&) const = default;
};
struct EvidenceVerdict {
    ClaimVerdict verdict = ClaimVerdict::verified;
    std::string claim_event_id;
    std::string summary;
    nlohmann::json proof;
    bool operator==(const EvidenceVerdict&) const = default;
};
struct TerminalReported {
    TerminalOutcome outcome = TerminalOutcome::succeeded;
    std::string summary;
    nlohmann::json proof;
    bool operator==(const TerminalReported&) const = default;
};
}  // namespace work_event

struct WorkEventBody {
    using LifecycleObserved = work_event::LifecycleObserved;
    using ObservationLost = work_event::ObservationLost;
    using ObservationRestored = work_event::ObservationRestored;
    using InterruptRequested = work_event::InterruptRequested;
    using InterruptAcknowledged = work_event::InterruptAcknowledged;
    using EvidenceClaimed = work_event::EvidenceClaimed;
    using EvidenceVerdict = work_event::EvidenceVerdict;
    using TerminalReported = work_event::TerminalReported;

    // Alternatives in tag order: the index is the variant's index.
    using Variant = std::variant<LifecycleObserved, ObservationLost, ObservationRestored, InterruptRequested,
                                 InterruptAcknowledged, EvidenceClaimed, EvidenceVerdict, TerminalReported>;
    Variant variant;

    bool operator==(const WorkEventBody&) const = default;
};

inline constexpr std::array<std::string_view, 8> kWorkEventKindNames = {
    "lifecycle_observed",     "observation_lost", "observation_restored", "interrupt_requested",
    "interrupt_acknowledged", "evidence_claimed", "evidence_verdict",     "terminal_reported"};

// The variant's tag ("lifecycle_observed" ... "terminal_reported").
std::string_view work_event_kind_name(const WorkEventBody& body);

// The index of a tag, or "unknown variant `<tag>`, expected one of ..." listing the eight.
Result<std::size_t> WorkEventBody_deserialize_variant(std::string_view tag);

// The array form's first step: the tag (missing field `<tag_key>` for an empty
// array, "variant identifier" for a tag that is not a string) and the elements
// after it, buffered for the variant's positional reader.
Result<std::pair<std::size_t, std::vector<nlohmann::json>>> WorkEventBody_deserialize_value_array(
    std::span<const nlohmann::json> elements, std::string_view tag_key);

// From a parsed value (members in ascending key order); errors carry no position.
Result<WorkEventBody> WorkEventBody_deserialize_value(const nlohmann::json& value);
// From stored text: one JSON value, only white space after it. Syntax errors and
// errors about "type" end with " at line <l> column <c>"; field errors do not.
Result<WorkEventBody> WorkEventBody_deserialize(std::string_view text);

// Compact text: "type" first, then every field of the variant in order, absent
// ones as null; objects inside proof in ascending key order.
std::string WorkEventBody_write_json(const WorkEventBody& body);

}  // namespace orvel
