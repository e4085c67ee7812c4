#pragma once
// The legacy account claim "legacy-v4": one account takes over the Quarn data
// written before rows had owners. Created with version 4, staged by the store
// opener for the claimable account, completed once the claimed rows are sealed.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

// Whether every old table already carried owner_account_ref before version 4.
enum class QuarnOwnedState { yes, no, undetermined };

Status ensure_quarn_legacy_claim_state(db::Connection& connection, QuarnOwnedState owned, bool earlier_edition);

// How the store seals the rows a claim copies, so they are committed sealed,
// never in their plain form: `prepare` before the claim's transaction begins
// (the key may have to be made, on a connection of the cipher's own), `seal`
// inside it after the copy. Each only when the claim stages.
struct QuarnClaimSealer {
    std::function<Status()> prepare;
    std::function<Status()> seal;
};

// true when this call claimed (or resumed claiming) the staged data for the account.
Result<bool> stage_quarn_legacy_account_claim(db::Connection& connection, std::string_view account_ref,
                                              const QuarnClaimSealer& sealer = {});

Status complete_quarn_legacy_account_claim(db::Connection& connection, ContinuityDataKeyStore& keys,
                                           std::string_view account_ref, bool authenticates_sealed_fields);

// SHA-256 of "orvel.quarn.legacy-claim.v1", NUL, the account, NUL, the claimed
// row count (u64, little-endian), NUL, the relationship quarantine count (u64 LE).
std::string compute_quarn_legacy_claim_receipt_hash(std::string_view account_ref, std::uint64_t claimed_row_count,
                                                    std::uint64_t quarantined_relationship_count);

}  // namespace orvel
