#pragma once
// The refusals of the account commands that tell the user what to do instead. Each
// names an action the user has where the refusal is met, and that action works in
// the state that gave it: the tests take it, row by row, from this list.
#include <string_view>

#include "account/account_authority.h"

namespace orvel {

// A sign-in met while this workspace is signed in in a state it cannot carry on:
// the account sheet's Reconnect account repairs it and Sign Out takes it down.
inline constexpr std::string_view kSignInRefusedSessionUnavailable =
    "Existing signed-in account session is unavailable. Repair or sign out before signing in again.";
inline constexpr std::string_view kSignInRefusedSessionMismatch =
    "Existing signed-in account session does not match durable account authority. Repair or sign out before "
    "signing in again.";
// The account service answered without the account's id: nothing was kept, so the
// sign-in form is still there to sign in again.
inline constexpr std::string_view kSignInNoStableAccountId =
    "Vaskerune sign-in did not return a stable account identifier. Sign in again.";

// Besides the sign-in's own: an account-scoped call met signed out says to sign in
// (kAccountAuthoritySignInRequired), and the sign-in screen is where the user is.
inline constexpr std::string_view kAccountRefusalsNamingAnAction[] = {
    kSignInRefusedSessionUnavailable, kSignInRefusedSessionMismatch,
    kSignInNoStableAccountId, kAccountAuthoritySignInRequired,
};

}  // namespace orvel
