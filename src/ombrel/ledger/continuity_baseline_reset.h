#pragma once
// The user's repair of one continuity stream: after typing RESET, the stream is
// archived and cleared so that the phone's next event starts a new baseline,
// and a sealed maintenance receipt is kept. Runs its own immediate transaction.
#include <string>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_baseline_reset_receipt.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ResetOmbrelContinuityStreamBaselineInput {
    std::string stream_id;
    std::string confirm;
};

Result<ContinuityBaselineResetReceipt> reset_continuity_stream_baseline(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ResetOmbrelContinuityStreamBaselineInput& input,
    const AccountAuthority& captured, const Clock& clock);

}  // namespace orvel
