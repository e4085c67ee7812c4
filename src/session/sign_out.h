#pragma once
// Signing the Vaskerune account out of this computer: the local side comes down in
// one transaction, the account session leaves the OS credential store, and the
// server session is queued for the clean-up retry worker instead of being revoked
// here, so a sign-out never waits for (or depends on) the account service.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_authority.h"
#include "account/account_session.h"
#include "account/account_state.h"
#include "account/session_cleanup/account_session_cleanup_status.h"
#include "core/result.h"
#include "providers/provider_state.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct MemoryCommandState;
struct QuarnCommandState;
struct PellionRuntime;

inline constexpr std::string_view kSignOutAttentionPrefix =
    "Signed out, but local credential cleanup needs attention: ";
inline constexpr std::string_view kSignOutAuthorityChanged =
    "account_authority_changed: sign-out completed, but another account became active";
inline constexpr std::string_view kSignOutProviderWithoutOwner =
    "Signed-out provider cleanup has no exact account owner";

// Signs out, clears the old account's provider credentials and returns the new
// snapshot. Once the local sign-out has committed it is never undone: later
// failures become the account message of the snapshot.
Result<WorkspaceSnapshot> sign_out_account(MemoryCommandState& memory, QuarnCommandState& quarn,
                                           PellionRuntime& pellion);

// The pieces reconnect shares.

struct OpenedAccountWorkspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
};

// The root, brought up to date (a failure there is left to the open), and its database.
Result<OpenedAccountWorkspace> open_workspace_for_account_change();

// What the account leaving this computer holds, read under the transition lock
// before anything changes.
struct LeavingAccount {
    AccountState previous;
    std::optional<AccountSessionSecret> session;
    std::optional<AccountAuthority> authority;
    ProviderState provider;
};
Result<LeavingAccount> read_leaving_account(WorkspaceDatabase& db);

// The revocation of the leaving session, prepared (not yet armed), when there is
// a session that can be revoked.
Result<std::optional<PreparedAccountSessionCleanup>> prepare_leaving_session_cleanup(
    WorkspaceDatabase& db, const std::optional<AccountSessionSecret>& session, std::string_view reason);

// The stored session a local sign-out takes down, or none. Unlike a sign-in, a
// signed-in account whose session is missing from the credential store, has no
// usable refresh token, belongs to another account or whose state lacks its
// durable id may still leave: refusing would lock the user in, as every sign-in
// refusal of such a state says to sign out.
Result<std::optional<AccountSessionSecret>> load_account_session_for_local_sign_out(const AccountState& state);

// Whether the stored session can be queued for revocation (it names its account and
// still has the access token the revocation is sent with).
bool is_revocable_account_session(const AccountSessionSecret& session);

// Stops what the leaving account has running before the local change: its Pellion
// sessions and its active Quarn runs, and (for sign-out) its pairing authority.
// The transition lock and the authority read under it are the proof here, not the
// account session, so an expired session does not keep the account signed in.
Status stop_account_activity_for_authority_change(QuarnCommandState& quarn, PellionRuntime& pellion,
                                                  WorkspaceDatabase& db, const AccountAuthority& authority,
                                                  bool retire_pairing_authority);

// After a failed local change: restores the previous account locally, cancels the
// prepared clean-up when everything was restored, and returns the command's error
// (with the previous session's tokens, should any text carry them, "[redacted]").
std::string recover_from_failed_local_change(WorkspaceDatabase& db, MemoryCommandState& memory,
                                             const AccountState& previous_state,
                                             const std::optional<AccountSessionSecret>& previous_session,
                                             const std::optional<PreparedAccountSessionCleanup>& prepared,
                                             std::string error);

}  // namespace orvel
