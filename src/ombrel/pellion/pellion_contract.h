#pragma once
// The Pellion payload contract (contract pack 1.4): the one check that every
// envelope of the domain "pellion" passes before the desktop signs one, when a
// phone pushes one and before one is applied to the bridge tables. Pure: no
// database, no account, no lock; the first violation is the answer.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kPellionDomain = "pellion";
inline constexpr std::string_view kPellionThreadUpserted = "pellion.thread.upserted";
inline constexpr std::string_view kPellionThreadTombstoned = "pellion.thread.tombstoned";
inline constexpr std::string_view kPellionActivationRequested = "pellion.activation.requested";
inline constexpr std::string_view kPellionActivationReceipted = "pellion.activation.receipted";
inline constexpr std::string_view kPellionTurnRequested = "pellion.turn.requested";
inline constexpr std::string_view kPellionTurnStatus = "pellion.turn.status";
inline constexpr std::string_view kPellionTurnMilestone = "pellion.turn.milestone";

// Byte bounds of the bounded strings.
inline constexpr std::size_t kPellionTitleBytes = 120;
inline constexpr std::size_t kPellionContentBytes = 20000;
inline constexpr std::size_t kPellionSummaryBytes = 1000;
inline constexpr std::size_t kPellionLabelBytes = 80;
inline constexpr std::size_t kPellionReasonBytes = 400;
inline constexpr std::size_t kPellionIdentifierArrayLimit = 32;
// accountGeneration travels as a JSON number: at most 2^53 - 1.
inline constexpr std::int64_t kPellionMaxAccountGeneration = 9007199254740991;

Status validate_pellion_continuity_payload(const ContinuityEventEnvelope& envelope);

// "binding.pellion." + 24 hex digits of SHA-256(account ":" conversation); 40 characters.
std::string derive_pellion_thread_binding_id(std::string_view account_ref, std::string_view conversation_id);

// The value readers; each names the bare key in its refusal.
Result<std::string> read_pellion_required_string(const nlohmann::json& object, std::string_view key);
Result<std::string> read_pellion_bounded_string(const nlohmann::json& object, std::string_view key,
                                                std::size_t max_bytes);
Result<std::string> read_pellion_enum_string(const nlohmann::json& object, std::string_view key,
                                             std::initializer_list<std::string_view> allowed);
Result<std::string> read_pellion_contract_identifier(const nlohmann::json& object, std::string_view key);
Status read_pellion_identifier_array(const nlohmann::json& object, std::string_view key);
Result<std::int64_t> read_pellion_bounded_integer(const nlohmann::json& object, std::string_view key,
                                                  std::int64_t min, std::int64_t max);
Result<bool> read_pellion_boolean(const nlohmann::json& object, std::string_view key);
Status reject_unknown_pellion_payload_fields(const nlohmann::json& object,
                                             std::initializer_list<std::string_view> allowed);
Status require_pellion_entity_id_match(std::string_view id, const ContinuityEventEnvelope& envelope);

}  // namespace orvel
