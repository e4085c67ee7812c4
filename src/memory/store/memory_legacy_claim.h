#pragma once
// Memory written before the store was bound to an account is claimed once, by
// the account signed in before the upgrade: its standard records are re-bound
// and written into that account's store; the claim row in the legacy store
// records how far the claim got and the hash of what was claimed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_record.h"

namespace orvel {

struct MemoryLegacyClaimPlan {
    std::vector<MemoryRecord> records;  // rebound, ascending by memoryId
    std::string receipt_hash;
    std::int64_t retained_private_count = 0;
    bool settled = false;
};

MemoryRecord rebind_legacy_memory_record(MemoryRecord record, std::string_view account_ref);
std::string compute_memory_legacy_claim_receipt_hash(std::string_view account_ref,
                                                     const std::vector<MemoryRecord>& records);

Status stage_memory_legacy_claim(db::Connection& legacy, std::string_view account_ref);
// Stages a pending or importing claim and plans it. Records the store would
// refuse stay behind with the private ones, so one of them cannot hold the claim
// open for ever.
Result<MemoryLegacyClaimPlan> prepare_memory_legacy_claim(db::Connection& legacy, std::string_view account_ref);
Status complete_memory_legacy_claim(db::Connection& legacy, std::string_view account_ref,
                                    std::int64_t standard_record_count, std::int64_t retained_private_count,
                                    std::string_view receipt_hash);

// Prepare, write every plan record into the account's store, complete.
Status claim_legacy_memory_into_store(db::Connection& legacy, db::Connection& account_store,
                                      std::string_view account_ref);

}  // namespace orvel
