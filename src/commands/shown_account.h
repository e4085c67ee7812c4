#pragma once
// A call the user made while the page showed an account is that account's: it is made
// only while that account is still the one signed in. The page names the account it
// showed with each action; a row that works on an account's data gets this check from
// the dispatcher, before anything of it is decoded or run, and its body's every capture of
// the authority is checked for that same account (account/checked_account.h).
#include <string_view>

#include "account/checked_account.h"
#include "core/result.h"

namespace orvel {

// Reads who is signed in under the authority lock (shared with other readers, excluding
// any change of who is signed in) and compares it, as text, with the account the page showed.
Status require_shown_account_signed_in(std::string_view shown_account_ref);

}  // namespace orvel
