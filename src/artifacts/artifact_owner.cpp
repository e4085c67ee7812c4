/*
 * Lets an operation go on only with an owner that is present, not blank and well formed.
 */
#include "artifacts/artifact_owner.h"

#include "core/text.h"

namespace orvel::artifacts {

Result<std::string> require_artifact_owner(const std::optional<std::string>& owner) {
    if (!owner || trim_unicode_whitespace(*owner).empty())
        return fail("artifact operation requires an authenticated Vaskerune account");
    // The untrimmed text is checked, so " account.7" is not blank but still fails for its leading
    // space.
    TRY(validate_artifact_owner_account_ref(*owner));
    return *owner;
}

}  // namespace orvel::artifacts
