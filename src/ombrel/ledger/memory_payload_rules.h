#pragma once
// The exact shape of a memory record pushed by the phone: a closed set of
// members, one identity named three times, the v1 kind pairing and limits, and a
// provenance that says Quarn wrote it on the event's own device.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"

namespace orvel {

Status validate_memory_continuity_payload(const ContinuityEventEnvelope& envelope);

// One list member of the payload data: an array of distinct strings of 1 to
// `limit` bytes, identifiers when `identifiers` is set.
Status validate_memory_string_list(const nlohmann::json& data, std::string_view member, bool identifiers,
                                   std::size_t limit);

}  // namespace orvel
