#pragma once
// The two account gates of the artifact commands. Both first prepare the
// workspace (root resolved, workspace initialised, root resolved again).
//   held lock: the transition lock held from before the database opens until
//              the answer is ready, so no sign-in or sign-out overlaps it;
//   capture:   the authority captured under the lock, the store work done
//              without it, the authority captured again under it afterwards
//              (work already stored stays stored when that check fails).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "commands/command_table.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kArtifactCaptureSignInRequired =
    "account_authority_required: sign in before using account-scoped data";

using HeldLockArtifactBody =
    std::function<Result<CommandValue>(const std::filesystem::path& root, WorkspaceDatabase& db,
                                       const AccountAuthority& authority)>;
using CapturedArtifactBody =
    std::function<Result<CommandValue>(const std::filesystem::path& root, const std::string& owner)>;

// The body's answer once the authority is still the one read at the start.
// A body that checks the authority itself passes checks_authority_after = false.
Result<CommandValue> run_with_held_artifact_lock(const HeldLockArtifactBody& body, bool checks_authority_after = true);
Result<CommandValue> run_with_captured_artifact_authority(const CapturedArtifactBody& body);

// A decoded bytes argument as bytes; a text argument without surrounding white space.
std::string artifact_bytes_argument(const nlohmann::json& value);
std::string trimmed_artifact_argument(const nlohmann::json& value);

// Runs between a capture gate's store work and its second capture (tests
// switch the account there, or count how often the second capture is reached).
void set_artifact_capture_recheck_hook_for_testing(std::function<void()> hook);

}  // namespace orvel
