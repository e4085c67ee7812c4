#pragma once
// The phone's thread upserts and tombstones projected into
// pellion_thread_bindings. The desktop side of a binding (session, runtime,
// bound time) is only ever written by the desktop's bind and unbind commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/pellion/pellion_trust_checks.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionThreadBindingRevision {
    std::int64_t revision = 0;
    std::optional<std::string> source_content_hash;
};

Result<std::optional<PellionThreadBindingRevision>> read_pellion_thread_binding_revision(
    WorkspaceDatabase& db, std::string_view account_ref, std::string_view binding_id);
Result<bool> pellion_thread_binding_exists(WorkspaceDatabase& db, std::string_view account_ref,
                                           std::string_view binding_id, std::string_view conversation_id);

// Inside the batch transaction, after the contract, peer, account and device checks.
Status project_pellion_thread_binding(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope,
                                      const AccountAuthority& authority, const TrustedPellionSession& session,
                                      bool is_tombstone, const Clock& clock);

// SHA-256 of the canonical text of payload.data: the replay key of every phone row.
Result<std::string> pellion_payload_content_hash(const ContinuityEventEnvelope& envelope);

}  // namespace orvel
