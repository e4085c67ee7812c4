#pragma once
// The "overwatch.work" continuity event: its closed data object, the eight body
// kinds with their members, and the terminal receipt. Every such event passes
// this before the desktop signs one, when a phone pushes one and before the
// import writes one into the local log. Proofs travel only as digests.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/ledger/continuity_neighbour_validators.h"

namespace orvel {

inline constexpr std::string_view kOverwatchContinuityDomain = "overwatch.work";
inline constexpr std::string_view kOverwatchContinuityEventType = "work.event.appended";

// validate_overwatch_continuity_event is declared with the ledger's validators.
Status validate_overwatch_continuity_body(const nlohmann::json& body);
Status validate_overwatch_terminal_receipt(const nlohmann::json& receipt, std::string_view work_ref,
                                           std::int64_t local_sequence);
// The non-empty string under the key, else "Overwatch continuity requires <key>".
Result<std::string> require_overwatch_continuity_string(const nlohmann::json& data, std::string_view key);

}  // namespace orvel
