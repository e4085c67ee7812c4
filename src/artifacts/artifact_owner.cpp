#include "artifacts/artifact_owner.h"

#include "core/text.h"

namespace orvel::artifacts {

Status validate_artifact_owner_account_ref(std::string_view owner) {
    constexpr std::string_view prefix = "account.";
    const bool valid = [&] {
        if (!owner.starts_with(prefix)) return false;
        const auto digits = owner.substr(prefix.size());
        if (digits.empty() || digits.size() > 19 || digits.front() == '0') return false;
        for (const char c : digits)
            if (c < '0' || c > '9') return false;
        return true;
    }();
    if (!valid) return fail("artifact owner account ref is invalid");
    return {};
}

Result<std::string> require_artifact_owner(const std::optional<std::string>& owner) {
    if (!owner || trim_unicode_whitespace(*owner).empty())
        return fail("artifact operation requires an authenticated Vaskerune account");
    TRY(validate_artifact_owner_account_ref(*owner));
    return *owner;
}

}  // namespace orvel::artifacts
