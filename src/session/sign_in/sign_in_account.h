#pragma once
// Signing the user in to the maker's account service and making that account the
// active account of the workspace. Every server session it creates stays accounted
// for: escrowed in a staging slot until the local commit, and handed to the
// clean-up (or revoked at once) on every path that fails. The session it replaces
// is never revoked here: its clean-up is armed in the commit and done later by the
// retry worker.
#include <string>

#include "account/account_refusals.h"
#include "core/result.h"
#include "session/sign_in/sign_in_commit.h"
#include "session/sign_in/sign_in_services.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

inline constexpr std::string_view kSignInCredentialsRequired = "Email/username and password are required.";
inline constexpr std::string_view kSignInAuthorityCapturePrefix = "Unable to capture account sign-in authority: ";
inline constexpr std::string_view kSignInReceiptAction = "Vaskerune Account Sign In";
inline constexpr std::string_view kSignedInAccountMessage = "Signed in with your Vaskerune account.";

// The value unchanged, or "Unable to capture account sign-in authority: " + the cause;
// one form for each kind of value the sign-in captures.
template <class T>
Result<T> wrap_sign_in_authority_capture_error(Result<T> outcome) {
    if (!outcome) return fail(std::string(kSignInAuthorityCapturePrefix) + outcome.error());
    return outcome;
}

// The sign-in form as typed.
struct AccountInput {
    std::string handle;    // e-mail address or user name
    std::string password;
};

// The snapshot of the signed-in workspace, or the error text. Once the local commit
// has happened the sign-in stays, whatever the finishing step returns.
Result<WorkspaceSnapshot> sign_in_account(const AccountInput& input, const SignInStates& states,
                                          const SignInServices& services);

}  // namespace orvel
