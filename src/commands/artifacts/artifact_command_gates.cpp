/*
 * Runs a command body between two readings of the signed-in account and answers with the body's
 * result only if they agree, unless a held-lock caller takes that second check on itself. Both
 * gates share the workspace preparation. The test hook is the state kept between calls here,
 * guarded by its own mutex.
 */
#include "commands/artifacts/artifact_command_gates.h"

#include <mutex>

#include "core/text.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

std::mutex recheck_hook_mutex;
std::function<void()> recheck_hook;

Result<std::filesystem::path> prepare_artifact_workspace() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    return resolve_workspace_root();
}

void run_recheck_hook() {
    std::function<void()> hook;
    {
        // Copied under the mutex and called after it is released, so a hook may itself call the
        // setter without deadlocking.
        std::lock_guard lock(recheck_hook_mutex);
        hook = recheck_hook;
    }
    if (hook) hook();
}

}  // namespace

std::string artifact_bytes_argument(const nlohmann::json& value) {
    // Copied by iterator range, so zero bytes inside the data survive.
    const auto& binary = value.get_binary();
    return std::string(binary.begin(), binary.end());
}

std::string trimmed_artifact_argument(const nlohmann::json& value) {
    return std::string(trim_unicode_whitespace(value.get_ref<const std::string&>()));
}

void set_artifact_capture_recheck_hook_for_testing(std::function<void()> hook) {
    std::lock_guard lock(recheck_hook_mutex);
    recheck_hook = std::move(hook);
}

Result<CommandValue> run_with_held_artifact_lock(const HeldLockArtifactBody& body, bool checks_authority_after) {
    const auto root = TRY(prepare_artifact_workspace());
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(std::string(kAccountAuthoritySignInRequired));
    auto answer = TRY(body(root, db, *authority));
    if (checks_authority_after) TRY(require_unchanged_account_authority(db, *authority));
    return answer;
}

Result<CommandValue> run_with_captured_artifact_authority(const CapturedArtifactBody& body) {
    const auto root = TRY(prepare_artifact_workspace());
    CapturedAccountAuthority captured;
    {
        // The guard and the database handle both end with this block, so the body runs holding
        // neither.
        auto guard = TRY(lock_account_authority_for_reading());
        auto db = TRY(open_workspace_db(root));
        captured = TRY(capture_account_authority(db));
    }
    if (!captured.authority) return fail(std::string(kArtifactCaptureSignInRequired));
    auto answer = TRY(body(root, captured.authority->active_account_ref));
    // Reached only when the body succeeded; its error returns before the second capture.
    run_recheck_hook();
    {
        auto guard = TRY(lock_account_authority_for_reading());
        auto db = TRY(open_workspace_db(root));
        TRY(ensure_account_authority_unchanged(db, captured));
    }
    return answer;
}

}  // namespace orvel
