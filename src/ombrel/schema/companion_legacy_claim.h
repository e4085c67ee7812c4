#pragma once
// The claim of the companion rows written before account scoping: the account
// that was active when the store was scoped takes the kept copies over, once,
// in one immediate transaction, and any other account is refused for good.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OmbrelLegacyClaimOutcome {
    std::string account_ref;
    std::string receipt_hash;
    std::int64_t claimed_row_count = 0;
    // Nothing to do now: the claim had no data or was completed before.
    bool already_settled = false;
};

// (table, rows) in claim order; the preserved stream bindings follow the conversations.
using OmbrelLegacyClaimEntries = std::vector<std::pair<std::string, std::int64_t>>;

// SHA-256 over "orvel.ombrel.legacy-claim.v1", a zero byte and the account, then
// per entry a zero byte, the table, a zero byte and the count as 8 bytes little-endian.
std::string compute_ombrel_legacy_claim_receipt_hash(std::string_view account_ref,
                                                     const OmbrelLegacyClaimEntries& entries);

// Column names in table order; none for a missing table.
Result<std::vector<std::string>> read_ombrel_legacy_table_columns(db::Connection& connection,
                                                                  std::string_view table);

// The claim for the signed-in account; keys open the sealed legacy envelopes
// and re-seal the copied rows under their new owner.
Result<OmbrelLegacyClaimOutcome> claim_ombrel_legacy_companion_data(WorkspaceDatabase& db,
                                                                    const AccountAuthority& authority,
                                                                    ContinuityDataKeyStore& keys);

// The body of the claim transaction (inside BEGIN IMMEDIATE).
Result<OmbrelLegacyClaimOutcome> import_ombrel_legacy_user_data(WorkspaceDatabase& db,
                                                                const AccountAuthority& authority,
                                                                ContinuityDataKeyStore& keys);

}  // namespace orvel
