#pragma once
// The session-revocation retry worker, on its thread "orvel-account-session-cleanup".
// A pass finishes hand-offs left in the staging slots, retries every open bound and
// unbound revocation, and removes the session backups of cleaned rows. There is no
// timer: a row that fails waits, its failure recorded, for the next pass.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/account_session.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The fixed code of a failed deletion of a sign-in candidate's local session; the cause is dropped.
template <class Error>
std::string map_sign_in_candidate_delete_error(const Error&) {
    return "account_sign_in_candidate_local_session_delete_failed";
}

// One pass over every open revocation; the texts of what failed.
std::vector<std::string> run_account_session_cleanup_worker(const std::filesystem::path& root);

// Starts a pass on the worker thread, or, when one is running, asks it for one
// more pass. The error is "account_session_cleanup_retry_worker_unavailable".
Status spawn_account_session_cleanup_worker(const std::filesystem::path& root);

// Asks for one more pass after the running one.
void request_account_session_cleanup_rerun();
bool is_account_session_cleanup_worker_running_for_testing();
// Passes finished by the worker thread since the process started.
std::uint64_t account_session_cleanup_worker_passes_for_testing();

// A bound row as read for a retry; detail is the one before this retry.
struct AccountSessionCleanupRow {
    std::int64_t owner_account_id = 0;
    std::string cleanup_ref;
    std::string reason;
    std::string detail;
};

// One retry of one bound row.
Status retry_account_session_cleanup(WorkspaceDatabase& db, const AccountSessionCleanupRow& row);
// The server half of a retry.
Status revoke_account_session_for_cleanup(WorkspaceDatabase& db, const std::optional<AccountSessionSecret>& backup,
                                          const AccountSessionCleanupRow& row, const std::string& retry_secret);

}  // namespace orvel
