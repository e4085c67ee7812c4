#pragma once
// Moving one stream of the account out of the live ledger so it can start again
// from a new baseline: its rows are copied to the archive, its gaps abandoned,
// its cursors and the saved push receipts that concern it dropped. Runs inside
// the caller's transaction.
#include <cstdint>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ContinuityStreamArchiveSummary {
    std::int64_t prior_max_sequence = 0;
    std::int64_t archived_count = 0;
    std::int64_t abandoned_gap_count = 0;

    bool operator==(const ContinuityStreamArchiveSummary&) const = default;
};

Result<ContinuityStreamArchiveSummary> archive_and_clear_continuity_stream(WorkspaceDatabase& db,
                                                                          OsKeyringKeyStore& data_keys,
                                                                          const AccountAuthority& captured,
                                                                          std::string_view stream_id,
                                                                          std::string_view archived_at,
                                                                          std::string_view reason);

}  // namespace orvel
