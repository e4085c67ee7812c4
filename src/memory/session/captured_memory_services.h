#pragma once
// Memory services for work that learned its account earlier and runs apart
// from a command (Quarn runs, node routes, the continuity materialisation):
// each call runs only while the active memory session still belongs to that
// account, so such work can never reach another account's memory.
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/result.h"
#include "memory/memory_command_state.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_continuity_event.h"
#include "memory/store/memory_continuity_signing.h"

namespace orvel {

// Generated for the agent principal at the call's time.
Result<MemoryRetrievalBundle> retrieve_memory_bundle_for_account(MemoryCommandState& state,
                                                                 std::string_view account_ref,
                                                                 MemoryRetrievalRequest request);
Result<std::vector<MemoryContinuityEvent>> read_memory_continuity_events_for_account(MemoryCommandState& state,
                                                                                     std::string_view account_ref);
Result<MemoryContinuityEnvelope> sign_memory_continuity_event_for_account(
    MemoryCommandState& state, std::string_view account_ref, std::string_view event_id,
    const MemoryContinuitySigningContext& context, std::string_view key_id, const ed25519::PrivateKey& signing_key);

// What a Quarn run holds: the shared state and the account it was started for.
struct CapturedMemoryAccess {
    std::shared_ptr<MemoryCommandState> state;
    std::string account_ref;

    Result<MemoryRetrievalBundle> retrieve_memory_bundle(MemoryRetrievalRequest request) const {
        return retrieve_memory_bundle_for_account(*state, account_ref, std::move(request));
    }
};

// The account active now, captured for later calls.
Result<CapturedMemoryAccess> capture_memory_access(std::shared_ptr<MemoryCommandState> state);

}  // namespace orvel
