#pragma once
// The local half of a sign-in: what the pre-flight captured, and the switch to the
// new account (credential store, memory session, then one database transaction).
#include <optional>

#include "account/account_authority.h"
#include "account/account_session.h"
#include "account/account_state.h"
#include "account/session_cleanup/account_session_cleanup_status.h"
#include "core/result.h"
#include "providers/provider_state.h"
#include "workspace/receipts.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MemoryCommandState;
struct QuarnCommandState;
struct PellionRuntime;

inline constexpr std::string_view kSignInProviderStateChanged =
    "provider_state_changed: provider setup changed while account sign-in was running";

// Captured under the transition lock before the request to the account service.
struct SignInPreflight {
    ProviderState provider_state;
    CapturedAccountAuthority captured;
    AccountState account_state;
    std::optional<AccountSessionSecret> existing_session;
};

struct SignInStates {
    MemoryCommandState& memory;
    QuarnCommandState& quarn;
    PellionRuntime& pellion;
};

// Neither the authority nor the active account's provider state changed since the
// pre-flight.
Status ensure_provider_state_unchanged(WorkspaceDatabase& db, const SignInPreflight& preflight);

// The existing session, when the new one is another server session.
std::optional<AccountSessionSecret> find_superseded_session(const std::optional<AccountSessionSecret>& existing,
                                                            const AccountSessionSecret& session);

// Ends a provider login that was pending for the account being replaced. Never fails.
void discard_pending_provider_login(const ProviderState& state);

// The database part of the switch, in one immediate transaction; the authority
// captured inside it.
Result<CapturedAccountAuthority> commit_account_sign_in_state(
    WorkspaceDatabase& db, const SignInPreflight& preflight, const AccountState& state, const Receipt& receipt,
    const std::optional<PreparedAccountSessionCleanup>& prepared);

// The whole switch, under the transition lock held by the caller. Any error means
// the previous local account must be restored.
Result<CapturedAccountAuthority> commit_account_sign_in(WorkspaceDatabase& db, const SignInPreflight& preflight,
                                                        const AccountSessionSecret& session, const AccountState& state,
                                                        const Receipt& receipt,
                                                        const std::optional<PreparedAccountSessionCleanup>& prepared,
                                                        const SignInStates& states);

}  // namespace orvel
