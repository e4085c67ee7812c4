#pragma once
// Who acts on memory, and what a reader is allowed to see: the owner and
// authenticated-agent checks, the display view of non-standard records, and the
// withholding of receipt proofs that cannot be trusted.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "memory/store/memory_record.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

// The built-in persona the owner principal acts through.
inline constexpr std::string_view canonical_memory_agent_id = "quarn";

struct MemoryPrincipal {
    std::string principal_id;
    std::string device_id;
    std::string runtime_id;
    std::string agent_id;
    bool authenticated_agent = false;
};

Status validate_memory_principal_ids(const MemoryPrincipal& principal);
Result<MemoryPrincipal> require_memory_owner_principal(const std::optional<MemoryPrincipal>& principal);
Result<MemoryPrincipal> require_authenticated_memory_agent(const std::optional<MemoryPrincipal>& principal);

// Keeps the proof only of a runtime-generated receipt that belongs to no
// non-standard candidate and holds no credential material.
MemoryReceipt project_memory_receipt_proof(MemoryReceipt receipt, std::string_view proof_authority,
                                           bool linked_to_non_standard_candidate);

}  // namespace orvel
