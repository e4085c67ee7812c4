#pragma once
// Appending the events of a validated push inside the caller's immediate
// transaction: it adopts a stream's baseline, inserts new events, lists the ones
// the ledger already holds, records conflicts for a held id with other content
// and for out-of-order sequences, tracks the gaps a push leaves, and saves a
// settled receipt under the Idempotency-Key.
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/ledger/continuity_receipts.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ContinuityPushContext {
    const TrustedDeviceSession& session;
    std::string_view idempotency_key;
    std::string_view request_hash;
    const CapturedAccountAuthority& captured;
    WorkspaceDatabase& db;
    OsKeyringKeyStore& data_keys;
    const Clock& clock;
};

Result<ContinuityAppendReceipt> append_continuity_push(const ContinuityPushContext& context,
                                                       const ContinuityPush& push);

}  // namespace orvel
