#pragma once
// The domain rules a pushed continuity event's payload data must meet: a filter
// on the domains that have rules, every other domain passes unchanged.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"

namespace orvel {

// The member as a non-empty JSON string, or "Continuity <eventType> requires payload.data.<member>".
Result<std::string> require_payload_data_string(const ContinuityEventEnvelope& envelope, std::string_view member);

Status validate_continuity_domain_payload(const ContinuityEventEnvelope& envelope);

}  // namespace orvel
