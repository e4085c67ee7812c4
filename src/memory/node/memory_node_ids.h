#pragma once
// Ids, digests and time stamps that the memory node derives from content, so
// the same decision or fact always lands on the same row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace orvel {

inline constexpr std::string_view agent_recorded_profile_fact_edge = "agent_recorded_profile_fact";

// "profile_fact:" + key.
std::string profile_fact_memory_id(std::string_view key);
// "agent:" + the canonical agent id.
std::string agent_node_id(std::string_view agent_id);
// "profile-fact:" + key + ":" + hex of the value.
std::string profile_fact_event_id(std::string_view key, std::string_view value);
// "orvel-receipt-" + the first 16 hex digits of eventId:conversationId:agentId.
std::string profile_fact_receipt_id(std::string_view event_id, std::string_view conversation_id,
                                    std::string_view agent_id);
// prefix + hex of conversationId:sourceMessageId:reason (an absent message id is empty).
std::string profile_memory_outcome_event_id(std::string_view prefix, std::string_view conversation_id,
                                            const std::optional<std::string>& source_message_id,
                                            std::string_view reason);
// hex of edgeType:fromNodeId:toNodeId.
std::string profile_fact_edge_id(std::string_view from_node_id, std::string_view to_node_id);
// hex of sourceNodeId:provider:version of the local lexical vector.
std::string profile_fact_embedding_id(std::string_view source_node_id);

// The node's time stamp form (UTC, three fractional digits, "Z"); a text that
// is no RFC 3339 time stamp gives the clock's time.
std::string normalize_turn_timestamp(std::string_view text, const Clock& clock);

// The vector as stored: a compact array of shortest round-trip numbers.
std::string lexical_vector_json(const std::vector<double>& vector);

}  // namespace orvel
