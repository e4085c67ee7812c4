#pragma once
// The desktop side of binding a phone conversation to a Pellion session: the
// list of the phone's conversations, the checks before a bind, the binding row
// the runtime host writes inside its own transaction, and the unbind. None of
// them tells the phone: a desktop bind or unbind sends no event.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/crypto/field_at_rest.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionConversationListEntry {
    std::string conversation_id;
    std::string title;
    std::string arrived_at;
    std::string device_id;
    std::string device_label;
    std::optional<std::string> session_id;
};

nlohmann::ordered_json to_ordered_json(const PellionConversationListEntry& entry);

// The phone conversations whose binding and trusted device session are current, newest first.
Result<std::vector<PellionConversationListEntry>> list_pellion_phone_conversations(WorkspaceDatabase& db,
                                                                                   const AccountAuthority& authority,
                                                                                   const Clock& clock);

// Whether the phone's binding of the conversation still stands on a live session of a trusted phone.
Result<bool> verify_pellion_connection_authority(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                 std::string_view conversation_id, const Clock& clock);
// Whether a live participant of the conversation is the agent "pellion" or one of its contacts.
Result<bool> has_active_pellion_conversation_participant(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                         const AccountAuthority& authority,
                                                         std::string_view conversation_id);
Result<bool> has_live_pellion_remote_turn(WorkspaceDatabase& db, std::string_view account_ref,
                                          std::string_view conversation_id);

// What a bind checks before the runtime host is asked; read outside any transaction.
Status check_pellion_conversation_bindable(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                           const AccountAuthority& authority, std::string_view conversation_id,
                                           std::string_view session_id, const Clock& clock);

// The desktop binding row, inside the runtime host's transaction; the binding id.
// A conversation with a queued or running turn keeps the session it has.
Result<std::string> bind_pellion_continuity_conversation(WorkspaceDatabase& db, const AccountAuthority& captured,
                                                         std::string_view conversation_id,
                                                         std::string_view session_id, std::string_view session_title,
                                                         const Clock& clock);

// Clears the desktop session of a phone binding; the runtime's session keeps its conversation.
Status unbind_pellion_phone_conversation(WorkspaceDatabase& db, const AccountAuthority& authority,
                                         std::string_view conversation_id, std::string_view session_id,
                                         const Clock& clock);

}  // namespace orvel
