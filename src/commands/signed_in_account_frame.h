#pragma once
// The frame of the commands that act for the signed-in account on a workspace
// they set up (schema and default rows) on every call: root resolved and initialised before the lock, the
// authority captured under it, and the authority found unchanged at the end,
// whose failure replaces whatever the body gave.
#include <utility>

#include "account/account_authority.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

template <class Body, class Lock = decltype(&lock_account_authority_transition)>
auto for_signed_in_account(Body body, Lock lock = &lock_account_authority_transition)
    -> decltype(body(std::declval<WorkspaceDatabase&>(), std::declval<const AccountAuthority&>())) {
    // The schema and default rows; the snapshot is the workspace's own to read and publish.
    TRY(prepare_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto guard = TRY(lock());
    // A kept connection: a new one reads the whole schema before its first statement.
    auto db = TRY(take_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    auto result = body(db, *authority);
    TRY(require_unchanged_account_authority(db, *authority));
    return result;
}

// For bodies that only read: they share the lock with other readers, still
// excluding any change of who is signed in.
template <class Body>
auto for_signed_in_account_reading(Body body) {
    return for_signed_in_account(std::move(body), &lock_account_authority_for_reading);
}

}  // namespace orvel
