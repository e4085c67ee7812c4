#pragma once
// A call the user made while the page showed an account is that account's to its end.
// The dispatcher checks it as the call starts and names it here for the thread the body
// runs on; every read of who is signed in that the body makes (its capture of the
// authority, the memory proof) then refuses, before anything is written, once another
// account or nobody is signed in. No lock is held for it: a sign-out never waits on a
// long body, and the body meets the change at its next capture.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// The sentences the page shows in the tab or window that made the call.
inline constexpr std::string_view kNotMadeAnotherAccountText =
    "What you did here was not made: another account is signed in now.";
inline constexpr std::string_view kNotMadeNoAccountText =
    "What you did here was not made: no account is signed in now.";

// While it lives, this thread's reads of who is signed in are checked for `account_ref`.
class CheckedAccountScope {
public:
    explicit CheckedAccountScope(std::string account_ref);
    ~CheckedAccountScope();
    CheckedAccountScope(const CheckedAccountScope&) = delete;
    CheckedAccountScope& operator=(const CheckedAccountScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// The account this thread's call was checked for, if any: a body that goes on on another
// thread takes it there in a scope of its own.
std::optional<std::string> checked_account_on_this_thread();

// Nothing when no call is checked on this thread or `found_account_ref` (none: nobody is
// signed in) is the account it was checked for; otherwise the page's sentence.
Status require_found_account_is_checked(const std::optional<std::string>& found_account_ref);

// A call that itself changes who is signed in (a sign-out, a reconnect) reads its own
// doing afterwards, not a change made under it.
void end_checked_account_on_this_thread();

}  // namespace orvel
