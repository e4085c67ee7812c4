#pragma once
// Revocation of sessions that never became bound to a durable account: the tokens in
// the credential entry ORVEL_OS_UNBOUND_ACCOUNT_SESSION_CLEANUP (user = the unbound
// reference), the progress in unbound_account_session_cleanup_status.
#include <string>
#include <string_view>
#include <vector>

#include "account/session_cleanup/unbound_cleanup_secret.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kUnboundCleanupService = "ORVEL_OS_UNBOUND_ACCOUNT_SESSION_CLEANUP";
// The revocation went to a bound clean-up of the refreshed session; not a failure.
inline constexpr std::string_view kCleanupDelegatedToSuccessor = "account_session_cleanup_delegated_to_successor";

struct UnboundCleanupRow {
    std::string cleanup_ref;
    std::string detail;
};

// cleanup_ref and detail of an unbound_account_session_cleanup_status row, both
// required texts: NULL or another storage class fails the row, never reads as "".
Result<UnboundCleanupRow> read_unbound_session_cleanup_row(const db::Statement& row);

Status queue_unbound_account_session_cleanup(WorkspaceDatabase& db, const UnboundAccountSessionCleanupSecret& secret);
Status retry_unbound_account_session_cleanup(WorkspaceDatabase& db, const UnboundCleanupRow& row);
Status record_unbound_account_session_cleanup_outcome(WorkspaceDatabase& db, std::string_view cleanup_ref,
                                                      std::string_view status, std::string_view detail);
Status revoke_unbound_account_session(WorkspaceDatabase& db, const UnboundAccountSessionCleanupSecret& secret);
Status delete_unbound_account_session_cleanup_secret(std::string_view cleanup_ref);

}  // namespace orvel
