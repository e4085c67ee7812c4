#pragma once
// Who may own artifacts (the form: artifact_owner_account_ref.h).
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/artifact_owner_account_ref.h"
#include "core/result.h"

namespace orvel::artifacts {

// The owner an operation is asked to act for; absent when no one is signed in.
using ArtifactOwner = std::optional<std::string>;

// The first step of every owner-taking operation: an absent or blank owner is
// "artifact operation requires an authenticated Vaskerune account", a malformed one invalid.
Result<std::string> require_artifact_owner(const std::optional<std::string>& owner);

}  // namespace orvel::artifacts
