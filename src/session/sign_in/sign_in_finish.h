#pragma once
// After the local commit of a sign-in: brings the rest of the workspace up for the
// new account and answers with its snapshot. The authority is checked before and
// again just before the snapshot files are published, so a sign-out or another
// sign-in in between is never answered with this account's snapshot. Follow-up
// problems never undo the sign-in: they become warnings in the account message.
#include <filesystem>
#include <optional>
#include <string>

#include "account/account_authority.h"
#include "core/result.h"
#include "session/sign_in/sign_in_commit.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

inline constexpr std::string_view kAccountAuthorityRequired =
    "account_authority_required: sign in before using account-scoped data";
inline constexpr std::string_view kPostSignInStateChanged =
    "account_authority_changed: post-sign-in state no longer belongs to the captured account";
inline constexpr std::string_view kLegacyDataPendingRepair = " Legacy data is preserved and remains pending repair: ";

struct SignInWarnings {
    std::optional<std::string> previous_server_session;
    std::optional<std::string> committed_escrow;
    std::optional<std::string> users_list;
};

Result<WorkspaceSnapshot> finish_account_sign_in(const std::filesystem::path& root,
                                                 const CapturedAccountAuthority& captured,
                                                 const SignInWarnings& warnings, const SignInStates& states);

}  // namespace orvel
