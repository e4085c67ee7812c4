/*
 * Checks that the account a page showed is still the active one, with separate failure texts for
 * nobody signed in and for another account.
 */
#include "commands/shown_account.h"

#include "account/account_authority.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

Status require_shown_account_signed_in(std::string_view shown_account_ref) {
    const auto root = TRY(resolve_workspace_root());
    // The guard lives until the return, so the account cannot change between the read and the
    // comparison.
    auto guard = TRY(lock_account_authority_for_reading());
    auto db = TRY(take_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(std::string(kNotMadeNoAccountText));
    if (authority->active_account_ref != shown_account_ref) return fail(std::string(kNotMadeAnotherAccountText));
    return {};
}

}  // namespace orvel
