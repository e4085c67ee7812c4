#pragma once
// Who may own artifacts: "account." followed by 1 to 19 digits, the first not 0.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::artifacts {

// The owner an operation is asked to act for; absent when no one is signed in.
using ArtifactOwner = std::optional<std::string>;

// "artifact owner account ref is invalid" unless the text has exactly that form.
Status validate_artifact_owner_account_ref(std::string_view owner);

// The first step of every owner-taking operation: an absent or blank owner is
// "artifact operation requires an authenticated Vaskerune account", a malformed one invalid.
Result<std::string> require_artifact_owner(const std::optional<std::string>& owner);

}  // namespace orvel::artifacts
