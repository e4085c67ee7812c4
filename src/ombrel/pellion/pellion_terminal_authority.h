#pragma once
// Whether a phone-requested turn may still run: its account generation, its
// phone's trusted session, its thread binding and its activation receipt must all
// be current. A turn that fails one of them is ended here with its status event.
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_turn_events.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionTurnExecutionAuthority {
    bool account_generation_current = false;
    bool trusted_session_current = false;
    bool thread_binding_current = false;
    bool activation_current = false;
    bool all_current() const {
        return account_generation_current && trusted_session_current && thread_binding_current && activation_current;
    }
};

// Nothing when no turn of the request is in the expected state. Expiry is compared
// as an instant, so a fraction or an offset in the stored text changes nothing.
Result<std::optional<PellionTurnExecutionAuthority>> read_pellion_turn_execution_authority(
    WorkspaceDatabase& db, const AccountAuthority& authority, std::string_view request_id,
    std::string_view expected_state, std::string_view now);

// Inside the caller's write transaction. Nothing when the turn was left alone; the
// id of the "pellion.turn.status" event that ended it otherwise.
Result<std::optional<std::string>> classify_pellion_turn_terminal_authority(
    WorkspaceDatabase& db, const PellionEventAuthor& author, const PellionTurnIdentity& turn,
    const std::optional<std::string>& model_id, std::string_view expected_state, std::string_view now);

}  // namespace orvel
