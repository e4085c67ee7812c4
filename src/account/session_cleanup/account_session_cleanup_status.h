#pragma once
// The durable record of each bound session revocation (table
// account_session_cleanup_status) and every operation that moves a row:
//   prepared -> pending (arm) or gone (cancel); pending/cleanup_failed -> pending
//   (queue, retry start); any but prepared -> cleaned/cleanup_failed (outcome).
// Every transition writes a receipt whose proof names the reference, never a token.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_session.h"
#include "account/session_cleanup/staging_records.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Details written into the detail column.
inline constexpr std::string_view kDetailTransitionPrepared = "local_authority_transition_prepared";
inline constexpr std::string_view kDetailRevocationQueued = "server_revocation_queued";
inline constexpr std::string_view kDetailRevocationComplete = "server_revocation_complete";
inline constexpr std::string_view kDetailSecretDeletePending = "server_revocation_complete_secret_delete_pending";
inline constexpr std::string_view kDetailRevocationDelegated = "server_revocation_delegated";
inline constexpr std::string_view kDetailLocalSecretDeleteFailed = "local_secret_delete_failed";
inline constexpr std::string_view kDetailRevocationFailed = "server_revocation_failed";
inline constexpr std::string_view kDetailRetrySecretUnavailable = "retry_secret_unavailable";
inline constexpr std::string_view kDetailRetrySecretIdentityMismatch = "retry_secret_identity_mismatch";
inline constexpr std::string_view kDetailRevocationFailedWithoutRetrySecret =
    "server_revocation_failed_without_retry_secret";

inline constexpr std::string_view kStatusCleaned = "cleaned";
inline constexpr std::string_view kStatusCleanupFailed = "cleanup_failed";

// The server side is done (or handed over): only the local secret remains to delete.
bool is_settled_cleanup_detail(std::string_view detail);

struct PreparedAccountSessionCleanup {
    std::string cleanup_ref;
    std::string reason;
    std::int64_t owner_account_id = 0;
    bool operator==(const PreparedAccountSessionCleanup&) const = default;
};

enum class AccountSessionCleanupQueueOutcome { queued, already_cleaned, already_settled };

// Row 'prepared', then the retry secret and the session backup; all undone on failure.
Result<PreparedAccountSessionCleanup> prepare_account_session_cleanup(WorkspaceDatabase& db,
                                                                      const AccountSessionSecret& session,
                                                                      std::string_view reason);
// Opens no transaction of its own: callers commit it with their own change.
Status arm_account_session_cleanup(WorkspaceDatabase& db, const PreparedAccountSessionCleanup& prepared);
// Deletes the two entries, then the prepared row with its receipt.
Status cancel_account_session_cleanup(WorkspaceDatabase& db, const PreparedAccountSessionCleanup& prepared);
Status delete_prepared_account_session_cleanup(WorkspaceDatabase& db, const PreparedAccountSessionCleanup& prepared);
Result<AccountSessionCleanupQueueOutcome> queue_account_session_cleanup(
    WorkspaceDatabase& db, std::int64_t owner_account_id, std::string_view cleanup_ref, std::string_view reason,
    const std::optional<AccountSessionCleanupDelegation>& delegation);
Status record_account_session_cleanup_outcome(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                              std::string_view cleanup_ref, std::string_view status,
                                              std::string_view detail);
// Retry start: pending, attempt + 1, with the "Retry Account Session Revocation" receipt.
Status start_account_session_cleanup_retry(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                           std::string_view cleanup_ref, std::string_view reason);

// A receipt of the clean-up family, written on the caller's connection.
Status write_cleanup_receipt(WorkspaceDatabase& db, std::string target, std::string action, std::string result,
                             std::string proof);
// "cleanup_ref=<ref>\n<name>=<value>\nraw_tokens_logged=false"
std::string cleanup_receipt_proof(std::string_view cleanup_ref, std::string_view name, std::string_view value);

}  // namespace orvel
