#include "memory/session/captured_memory_services.h"

#include "core/time.h"
#include "memory/memory_continuity_commands.h"
#include "memory/store/memory_retrieval.h"
#include "memory/store/memory_row_readers.h"

namespace orvel {

Result<MemoryRetrievalBundle> retrieve_memory_bundle_for_account(MemoryCommandState& state,
                                                                 std::string_view account_ref,
                                                                 MemoryRetrievalRequest request) {
    const auto now = now_rfc3339_utc_millis();
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return retrieve_canonical_memory_bundle(session.store, session.agent, std::move(request), now);
    });
}

Result<std::vector<MemoryContinuityEvent>> read_memory_continuity_events_for_account(MemoryCommandState& state,
                                                                                     std::string_view account_ref) {
    return with_captured_memory_account(state, account_ref, [](ActiveMemorySession& session) {
        return read_memory_continuity_event_json(session.store);
    });
}

Result<MemoryContinuityEnvelope> sign_memory_continuity_event_for_account(
    MemoryCommandState& state, std::string_view account_ref, std::string_view event_id,
    const MemoryContinuitySigningContext& context, std::string_view key_id, const ed25519::PrivateKey& signing_key) {
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) {
        return sign_memory_record_continuity_event(state, session, event_id, context, key_id, signing_key);
    });
}

Result<CapturedMemoryAccess> capture_memory_access(std::shared_ptr<MemoryCommandState> state) {
    auto account_ref = TRY(capture_active_memory_account(*state));
    return CapturedMemoryAccess{std::move(state), std::move(account_ref)};
}

}  // namespace orvel
