#pragma once
// "Reconnect Vaskerune Account": signs the account out locally so the user can sign
// in again, keeping the configured provider credentials, the workspace files, the
// memory records and the phone data. The old server session is queued for the
// clean-up retry worker, as on sign-out.
#include <string_view>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

struct MemoryCommandState;
struct QuarnCommandState;
struct PellionRuntime;

inline constexpr std::string_view kReconnectReceiptAction = "Reconnect Vaskerune Account";
inline constexpr std::string_view kReconnectPendingOwnerUnproven =
    "Account reconnect could not prove the pending provider owner.";
inline constexpr std::string_view kReconnectReceiptProof =
    "cleared=local account session, pending account login authority, pending provider login\n"
    "preserved=workspace files, memory records, ORVEL Node records, configured provider credentials, phone data\n"
    "server_session_cleanup=queued\n"
    "raw_secrets_logged=false";

// Once the local reconnect has committed it is never undone: later clean-up failures
// are counted in the snapshot's account message.
Result<WorkspaceSnapshot> reconnect_account(MemoryCommandState& memory, QuarnCommandState& quarn,
                                            PellionRuntime& pellion);

}  // namespace orvel
