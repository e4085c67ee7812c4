/*
 * Holds one optional account reference per thread, set and restored by nested scopes, and compares
 * the account a later read finds with it.
 */
#include "account/checked_account.h"

#include <utility>

namespace orvel {

namespace {

thread_local std::optional<std::string> checked_account;

}  // namespace

// exchange installs the new reference and hands back the outer one, which the destructor restores
// as scopes unwind.
CheckedAccountScope::CheckedAccountScope(std::string account_ref)
    : previous_(std::exchange(checked_account, std::move(account_ref))) {}

CheckedAccountScope::~CheckedAccountScope() { checked_account = std::move(previous_); }

std::optional<std::string> checked_account_on_this_thread() { return checked_account; }

Status require_found_account_is_checked(const std::optional<std::string>& found_account_ref) {
    if (!checked_account) return {};
    if (!found_account_ref) return fail(std::string(kNotMadeNoAccountText));
    if (*found_account_ref != *checked_account) return fail(std::string(kNotMadeAnotherAccountText));
    return {};
}

void end_checked_account_on_this_thread() { checked_account.reset(); }

}  // namespace orvel
