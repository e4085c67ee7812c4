#pragma once
// The read models of "conversations.messages": a conversation with one row per
// listed participant, or one message. The text of a message is only ever in
// its sealed data.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

// (participant id, the element's compact JSON) in array order; an element
// naming no id is skipped.
std::vector<std::pair<std::string, std::string>> collect_participant_entries(const nlohmann::json& array);

// The account's conversations the store holds: those projected and those only
// its messages name, tombstoned ones left out.
Result<std::int64_t> count_continuity_conversations(WorkspaceDatabase& db, std::string_view account);

// "conversation." event types write a conversation, "message." ones a message,
// any other type nothing.
Status project_conversation_message_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                          const ContinuityEventEnvelope& envelope);

}  // namespace orvel
