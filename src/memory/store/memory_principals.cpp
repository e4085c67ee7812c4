/*
 * Checks who is acting on memory and withholds receipt proofs that fail a set of conditions. The
 * two require functions take an optional principal, test presence and role first, then the ids,
 * and return a copy of the principal on success.
 */
#include "memory/store/memory_principals.h"

#include <nlohmann/json.hpp>

#include "core/continuity_identifier.h"
#include "memory/credential_material.h"

namespace orvel {

// Stops at the first id that fails, and the error names that field. It does not look at
// authenticated_agent; the callers check the role.
Status validate_memory_principal_ids(const MemoryPrincipal& principal) {
    TRY(check_continuity_contract_identifier("principalId", principal.principal_id));
    TRY(check_continuity_contract_identifier("principal.deviceId", principal.device_id));
    TRY(check_continuity_contract_identifier("principal.runtimeId", principal.runtime_id));
    TRY(check_continuity_contract_identifier("principal.agentId", principal.agent_id));
    return {};
}

// The owner is a principal without the authenticated-agent flag that is bound to the canonical
// agent id, so no principal can pass both this check and require_authenticated_memory_agent.
Result<MemoryPrincipal> require_memory_owner_principal(const std::optional<MemoryPrincipal>& principal) {
    if (!principal) return fail("memory authorization denied: principal is absent");
    if (principal->authenticated_agent) return fail("memory authorization denied: owner principal is required");
    if (principal->agent_id != canonical_memory_agent_id)
        return fail("memory authorization denied: owner principal must bind the canonical agent");
    TRY(validate_memory_principal_ids(*principal));
    return *principal;
}

Result<MemoryPrincipal> require_authenticated_memory_agent(const std::optional<MemoryPrincipal>& principal) {
    if (!principal) return fail("memory access denied: authenticated agent is absent");
    if (!principal->authenticated_agent) return fail("memory access denied: authenticated agent is required");
    TRY(validate_memory_principal_ids(*principal));
    return *principal;
}

MemoryReceipt project_memory_receipt_proof(MemoryReceipt receipt, std::string_view proof_authority,
                                           bool linked_to_non_standard_candidate) {
    // All three conditions must hold, and the proof is searched for credential material only once
    // the first two do.
    const bool trusted = proof_authority == "runtime_generated" && !linked_to_non_standard_candidate &&
                         !locate_credential_material(receipt.proof);
    // Replaces the whole proof with one fixed marker, whichever condition failed, and leaves the
    // other receipt fields alone. The receipt was passed by value, so a caller's own copy keeps
    // its proof.
    if (!trusted) receipt.proof = nlohmann::json{{"reason", "unclassified_legacy_receipt"}, {"redacted", true}};
    return receipt;
}

}  // namespace orvel
