#pragma once
// The memory command layer's signing of a stored continuity event: the event is
// found among the accepted events of standard records in the active account's
// memory database, then checked, prepared and signed.
#include <filesystem>
#include <string_view>

#include "core/crypto.h"
#include "core/database.h"
#include "core/result.h"
#include "memory/memory_command_state.h"
#include "memory/store/memory_continuity_signing.h"

namespace orvel {

// <memory folder>/accounts/account.<id>/orvel.db
std::filesystem::path memory_account_database_path(const MemoryCommandState& state, std::int64_t account_id);

Result<MemoryContinuityEnvelope> sign_stored_memory_continuity_event(db::Connection& memory_db, std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view active_account_ref,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key);

// The stored event of the held session, signed. A stream position this process
// signed before is never signed again for other content.
Result<MemoryContinuityEnvelope> sign_memory_record_continuity_event(MemoryCommandState& state,
                                                                     ActiveMemorySession& session,
                                                                     std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key);

// Through the command gate, for the active memory session only.
Result<MemoryContinuityEnvelope> sign_memory_continuity_event_in_session(
    MemoryCommandState& state, std::string_view event_id, const MemoryContinuitySigningContext& context,
    std::string_view key_id, const ed25519::PrivateKey& signing_key);

}  // namespace orvel
