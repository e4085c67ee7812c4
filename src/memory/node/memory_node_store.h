#pragma once
// The memory node's writes and reads on the account's memory database: its
// event log, the agent-to-fact edges and lexical embeddings of profile facts,
// the projection of a stored profile fact record, and the user's suppression
// of fact keys. The caller holds the connection alone for the call.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "memory/node/profile_fact_suppression.h"
#include "memory/store/memory_record.h"

namespace orvel {

// INSERT OR IGNORE: an event id already stored keeps its first row.
Status append_memory_node_event(db::Connection& connection, std::string_view event_type, std::string_view agent_id,
                                const std::optional<std::string>& conversation_id,
                                const std::optional<std::string>& message_id, const nlohmann::json& payload,
                                std::string_view redaction_level, std::string_view event_id,
                                std::string_view created_at);

// Returns the edge id; a repeated edge takes the new payload and update time.
Result<std::string> upsert_profile_fact_edge(db::Connection& connection, std::string_view from_node_id,
                                             std::string_view to_node_id, const nlohmann::json& payload,
                                             std::string_view timestamp);

// Nothing is written when the text gives no vector.
Status upsert_profile_fact_embedding(db::Connection& connection, std::string_view source_node_id,
                                     std::string_view source_event_id, std::string_view source_key,
                                     std::string_view text, std::string_view timestamp);

// Brings the node's projection of a stored "profile_fact:" record up to date;
// any other record writes nothing.
Status upsert_memory_profile_fact(db::Connection& connection, const MemoryRecord& record);

// Suppression and restore events in sequence order.
Result<std::vector<ProfileFactSuppressionRow>> read_profile_fact_suppression_rows(db::Connection& connection);
// The fact keys suppressed now.
Result<std::set<std::string, std::less<>>> read_profile_fact_suppressions(db::Connection& connection);
// Records a suppress or restore of the request's key; a key already in the
// requested state adds nothing.
Status append_profile_fact_suppression_event(db::Connection& connection,
                                             const ProfileFactSuppressionRequest& request);

}  // namespace orvel
