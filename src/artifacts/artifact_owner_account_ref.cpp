/*
 * Checks an owner reference as text, prefix first and then digits, without converting it to a
 * number.
 */
#include "artifacts/artifact_owner_account_ref.h"

#include <algorithm>

namespace orvel {

Status validate_artifact_owner_account_ref(std::string_view owner_account_ref) {
    constexpr std::string_view prefix = "account.";
    // The minimum keeps the offset inside the text, as substr throws beyond its end: "acc" gives
    // empty digits and is refused below.
    const auto digits = owner_account_ref.substr(std::min(prefix.size(), owner_account_ref.size()));
    const bool valid = owner_account_ref.starts_with(prefix) && !digits.empty() && digits.size() <= 19 &&
                       digits.front() != '0' &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!valid) return fail("artifact owner account ref is invalid");
    return {};
}

}  // namespace orvel
