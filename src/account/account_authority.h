#pragma once
// The account-authority gate every account-scoped operation passes.
//
//   auto guard = TRY(lock_account_authority_transition());
//   auto db = TRY(open_workspace_db(root));
//   auto authority = TRY(require_account_authority(db));         // or capture_account_authority
//   auto tx = TRY(db::Transaction::immediate(db));
//   ... read and write rows scoped by authority.active_account_ref ...
//   TRY(require_unchanged_account_authority(db, authority));      // or ensure_account_authority_unchanged
//   TRY(tx.commit());
//
// Errors start with one of three prefixes that callers compare (see the helpers
// below); every other text is passed on unchanged. Nothing here retries or repairs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/account_reference.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kAccountAuthorityRepairRequired = "account_authority_repair_required";
inline constexpr std::string_view kAccountAuthorityDenied = "account_authority_denied";
inline constexpr std::string_view kAccountAuthorityChanged = "account_authority_changed";

inline constexpr std::string_view kAccountAuthoritySignInRequired =
    "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations";
inline constexpr std::string_view kAccountAuthorityChangedRetry =
    "account_authority_changed: retry under the current account";
inline constexpr std::string_view kAccountAuthorityRequestAccountRefRequired =
    "account_authority_denied: request accountRef is required";

// The active account as the authority row names it, read at one moment.
struct AccountAuthority {
    std::string active_account_ref;
    std::int64_t account_id = 0;  // always > 0
    std::int64_t authority_revision = 0;

    bool operator==(const AccountAuthority&) const = default;
};

// Taken at the start of an operation. durable_revision is there also when nobody is
// signed in, so a later sign-in is seen as a change.
struct CapturedAccountAuthority {
    std::optional<AccountAuthority> authority;
    std::int64_t durable_revision = 0;

    bool operator==(const CapturedAccountAuthority&) const = default;
};

// Holding it gives the exclusive right to change (and act on) the authority, the
// account state and the account session. Not re-entrant.
using AccountAuthorityTransitionGuard = PoisonableMutex::Guard;

// Blocks until free. Once a holder failed fatally the lock stays poisoned for the life
// of the process: "account authority transition lock is poisoned".
Result<AccountAuthorityTransitionGuard> lock_account_authority_transition();

// The same lock shared by operations that only read under the authority and act on
// nothing but their answer: no transition runs while one holds it, but readers do
// not wait for one another. Whatever changes rows, the account or the session, or
// relies on running alone, takes the exclusive lock above. Not re-entrant either,
// in any mix of the two.
using AccountAuthorityReadGuard = PoisonableMutex::SharedGuard;
Result<AccountAuthorityReadGuard> lock_account_authority_for_reading();
// The threads waiting for the lock in either mode, for a long holder that
// works in steps and ends its step when someone waits.
std::uint64_t account_authority_lock_waiters();

// Nothing when nobody is signed in and the authority row agrees.
Result<std::optional<AccountAuthority>> read_current_account_authority(WorkspaceDatabase& db);
// As read_current_account_authority; nobody signed in is the sign-in-required denial.
Result<AccountAuthority> require_account_authority(WorkspaceDatabase& db);
// Just before commit: the authority read at the start must still be the current one.
Status require_unchanged_account_authority(WorkspaceDatabase& db, const AccountAuthority& expected);
// The same check between the transactions of one long operation on one
// connection (a run's store): the authority rows are read again only when
// another connection has committed since they were last found unchanged. The
// connection must never write the authority itself: its own commits do not
// count as changes.
class AccountAuthorityWatch {
public:
    explicit AccountAuthorityWatch(AccountAuthority expected) : expected_(std::move(expected)) {}
    Status require_unchanged(WorkspaceDatabase& db);

private:
    AccountAuthority expected_;
    std::optional<std::int64_t> found_unchanged_at_;  // the connection's data version then
};
// The request's account reference must be canonical and be the active one.
Status check_request_account_ref(const AccountAuthority& authority, std::string_view request_account_ref);
// For the API vault: reads only the signed-in flag and id of the account state.
Result<AccountAuthority> read_signed_in_account_authority(WorkspaceDatabase& db);

Result<CapturedAccountAuthority> capture_account_authority(WorkspaceDatabase& db);
// Captures again; any difference from `captured` is the changed error.
Status ensure_account_authority_unchanged(WorkspaceDatabase& db, const CapturedAccountAuthority& captured);

// Writers (sign-in, sign-out, reconnect), inside their transaction under the lock.
// Raises the revision by one with an optimistic check; returns the new revision.
Result<std::int64_t> advance_account_authority_revision(WorkspaceDatabase& db);
// Rewrites the authority row from account_state; returns the revision written.
Result<std::int64_t> sync_account_authority_from_state(WorkspaceDatabase& db);

// Prefix checks for callers that react to one kind of authority error.
bool is_account_authority_repair_required(std::string_view error);
bool is_account_authority_denied(std::string_view error);
bool is_account_authority_changed(std::string_view error);

}  // namespace orvel
