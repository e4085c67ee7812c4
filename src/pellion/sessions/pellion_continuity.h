#pragma once
// What the phone-continuity bridge asks of the host: whether a session can take a
// phone turn and on which seat, the stop of a phone turn whose device lost its
// trust, and binding a phone conversation to a session.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_records.h"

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
// Picks the model of a turn for the session; the fixed policy keeps the session's model.
using PellionTurnModelRouter = std::function<Result<std::string>(const CodingSession&, std::string_view instruction)>;
Result<PellionRemoteTurnSeat> select_pellion_remote_turn_seat(PellionRuntime& runtime, std::string_view session_id,
                                                              std::string_view instruction,
                                                              const PellionTurnModelRouter& router = {});

Status save_pellion_state_locked(PellionRuntime& runtime);

// True when there was nothing to stop; false after the run carrying the request was
// stopped and its session settled. A request that is not fenced is refused.
Result<bool> stop_pellion_turn_for_revoked_trust(PellionRuntime& runtime, std::string_view account_ref,
                                                 std::string_view session_id, std::string_view request_id);

// The bridge's side of a binding, run inside one database transaction.
struct PellionContinuityBinder {
    std::function<Status()> require_unchanged_authority;
    std::function<Status()> begin;
    // (conversation id, session id, session title) -> the binding id.
    std::function<Result<std::string>(std::string_view, std::string_view, std::string_view)> bind;
    std::function<Status()> commit;
    std::function<void()> roll_back;
};

// "conversation.…", 3 to 128 bytes of a-z, 0-9, "-", ".", ":" and "_", a letter first.
Status check_pellion_continuity_conversation_id(std::string_view conversation_id);

// Store and bridge row change together; a failure after the store changed puts it back.
Result<std::string> bind_pellion_session_to_continuity_conversation(PellionRuntime& runtime,
                                                                    PellionContinuityBinder& binder,
                                                                    std::string_view captured_account_ref,
                                                                    std::string_view session_id,
                                                                    std::string_view conversation_id);

}  // namespace orvel
