#pragma once
// The deterministic identifiers the desktop authors for the phone's Pellion
// requests. Every producer re-run after a crash, a rollback or a second pass
// derives the same ids, which is what makes the bridge's appends idempotent.
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::string_view kPellionProtocolId = "vaskerune.orvel.pellion-remote.v1";

inline constexpr std::string_view kPellionTurnEventPrefix = "event.pellion.turn";
inline constexpr std::string_view kPellionTurnReceiptPrefix = "receipt.pellion.turn";
inline constexpr std::string_view kPellionMilestoneEventPrefix = "event.pellion.milestone";
inline constexpr std::string_view kPellionMilestoneIdPrefix = "milestone.pellion.turn";
inline constexpr std::string_view kPellionProgressStreamPrefix = "stream.orvel.pellion.progress";
inline constexpr std::string_view kPellionActivationEventPrefix = "event.pellion.activation";
inline constexpr std::string_view kPellionActivationReceiptPrefix = "receipt.pellion.activation";
inline constexpr std::string_view kPellionFinalMessagePrefix = "message.pellion";
inline constexpr std::string_view kPellionFinalIdempotencyPrefix = "idempotency.pellion";

// prefix + "." + 24 hex digits of SHA-256(protocol id, 0, a, 0, b, 0, c); the
// prefix is not hashed, so ids of one (a, b, c) share their digits.
std::string derive_pellion_bridge_id(std::string_view prefix, std::string_view a, std::string_view b,
                                     std::string_view c);

// "lifecycle.pellion." + 24 hex digits of SHA-256(account ":" request); 42 characters.
std::string derive_pellion_lifecycle_id(std::string_view account_ref, std::string_view request_id);

}  // namespace orvel
