#pragma once
// The frame of the commands that act for the signed-in account on a workspace
// they set up on every call: root resolved and initialised before the lock, the
// authority captured under it, and the authority found unchanged at the end,
// whose failure replaces whatever the body gave.
#include <utility>

#include "account/account_authority.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

template <class Body>
auto for_signed_in_account(Body body)
    -> decltype(body(std::declval<WorkspaceDatabase&>(), std::declval<const AccountAuthority&>())) {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    auto result = body(db, *authority);
    TRY(require_unchanged_account_authority(db, *authority));
    return result;
}

}  // namespace orvel
