#pragma once
// What the phone-continuity bridge asks of the host: whether a session can take a
// phone turn and on which seat, the stop of a phone turn whose device lost its
// trust, and binding a phone conversation to a session.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "pellion/pellion_records.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionRuntime;

// Nothing when the session can take the turn; else the reason the phone is shown.
Result<std::optional<std::string>> pellion_remote_session_block_reason(PellionRuntime& runtime,
                                                                       std::string_view session_id);

struct PellionRemoteTurnSeat {
    std::string runtime_ref;  // "runtime.pellion.<runtime id>"
    std::string model_id;
    bool operator==(const PellionRemoteTurnSeat&) const = default;
};
// The model is routed as a desktop turn would be: an adaptive session's instruction
// may seat another model than the session's own.
Result<PellionRemoteTurnSeat> select_pellion_remote_turn_seat(PellionRuntime& runtime, std::string_view session_id,
                                                              std::string_view instruction);

// True when there was nothing to stop; false after the run carrying the request was
// stopped and its session settled. A request that is not fenced is refused.
Result<bool> stop_pellion_turn_for_revoked_trust(PellionRuntime& runtime, std::string_view account_ref,
                                                 std::string_view session_id, std::string_view request_id);

// The bridge's binding row, written on the host's connection inside the host's
// transaction: (connection, captured authority, conversation id, session id,
// session title) -> the binding id. Handed in from above, as the bridge lives there.
using PellionContinuityBindingRow = std::function<Result<std::string>(
    WorkspaceDatabase&, const AccountAuthority&, std::string_view, std::string_view, std::string_view)>;

// "conversation.…", 3 to 128 bytes of a-z, 0-9, "-", ".", ":" and "_", a letter first.
Status check_pellion_continuity_conversation_id(std::string_view conversation_id);

// Store and binding row change in one transaction on `db`; a failure after the
// store changed puts it back.
Result<std::string> bind_pellion_session_to_continuity_conversation(PellionRuntime& runtime, WorkspaceDatabase& db,
                                                                    const AccountAuthority& captured,
                                                                    std::string_view session_id,
                                                                    std::string_view conversation_id,
                                                                    const PellionContinuityBindingRow& write_row);

}  // namespace orvel
