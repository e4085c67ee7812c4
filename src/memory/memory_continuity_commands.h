#pragma once
// The memory command layer's signing of a stored continuity event: the event is
// found among the accepted events of standard records in the active account's
// memory database, then checked, prepared and signed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/database.h"
#include "core/result.h"
#include "memory/memory_command_state.h"
#include "memory/store/memory_continuity_signing.h"

namespace orvel {

Result<MemoryContinuityEnvelope> sign_stored_memory_continuity_event(db::Connection& memory_db, std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view active_account_ref,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key);
// The same for an event already read from the store.
Result<MemoryContinuityEnvelope> sign_memory_continuity_event(const MemoryContinuityEvent& event,
                                                              const MemoryContinuitySigningContext& context,
                                                              std::string_view active_account_ref,
                                                              std::string_view key_id,
                                                              const ed25519::PrivateKey& signing_key);

// The store's events by the position each got when it was stored, which only
// grows while the store keeps its events: what an export has looked at is a
// position, and what it has not the events after it.
struct MemoryContinuityWindow {
    // The newest stored event (of any kind), or 0 and nothing on an empty store.
    std::int64_t newest_position = 0;
    std::optional<std::string> newest_event_id;
    // The accepted events of standard records after the position asked for, in
    // the order read_memory_continuity_event_json gives them.
    std::vector<std::int64_t> pending_positions;
};
Result<MemoryContinuityWindow> read_memory_continuity_window(db::Connection& memory_db, std::int64_t after_position);
// The id of the event at a position, if one is there.
Result<std::optional<std::string>> read_memory_event_id_at(db::Connection& memory_db, std::int64_t position);
// The continuity event stored at a position of the window.
Result<MemoryContinuityEvent> read_memory_continuity_event_at(db::Connection& memory_db, std::int64_t position);

// The stored event of the held session, signed. A stream position this process
// signed before is never signed again for other content.
Result<MemoryContinuityEnvelope> sign_memory_record_continuity_event(MemoryCommandState& state,
                                                                     ActiveMemorySession& session,
                                                                     std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key);
// The same for an event of the held session already read from its store.
Result<MemoryContinuityEnvelope> sign_memory_record_continuity_event(MemoryCommandState& state,
                                                                     ActiveMemorySession& session,
                                                                     const MemoryContinuityEvent& event,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key);

// Through the command gate, for the active memory session only.
Result<MemoryContinuityEnvelope> sign_memory_continuity_event_in_session(
    MemoryCommandState& state, std::string_view event_id, const MemoryContinuitySigningContext& context,
    std::string_view key_id, const ed25519::PrivateKey& signing_key);

}  // namespace orvel
