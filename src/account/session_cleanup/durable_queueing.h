#pragma once
// Queueing a session for revocation so that no crash loses it: the row and the
// credential entries a later retry needs go in place together, and the credential
// half is undone when the row cannot be written. The staged forms first write a
// staging record, which the retry worker finishes after a crash.
#include <cstdint>
#include <string_view>

#include "account/account_session.h"
#include "account/session_cleanup/staging_records.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

Status queue_account_session_cleanup_from_token(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                                std::string_view access_token, std::string_view reason);
Status queue_account_session_cleanup_from_session(WorkspaceDatabase& db, const AccountSessionSecret& session,
                                                  std::string_view reason);
Status queue_delegated_account_session_cleanup(WorkspaceDatabase& db, const AccountSessionSecret& session,
                                               std::string_view reason,
                                               const AccountSessionCleanupDelegation& delegation);
Status stage_and_queue_delegated_account_session_cleanup(WorkspaceDatabase& db, const AccountSessionSecret& successor,
                                                         std::string_view reason,
                                                         const AccountSessionCleanupDelegation& delegation);
// Reason "post_login_abort", no delegation.
Status stage_and_queue_displaced_account_session(WorkspaceDatabase& db, const AccountSessionSecret& session);

}  // namespace orvel
