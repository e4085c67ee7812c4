#pragma once
// The "overwatch.work" events a phone pushed, written into the local work-event
// log as if their observer or verifier had appended them here, under keys the
// export recognises and never sends back.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

// "continuity-import." and 32 hex digits of SHA-256 of the envelope's event id.
std::string derive_overwatch_import_key(std::string_view event_id);

// {"continuityProofHash": the body's proofHash, "sourceRedactionCount": the count}:
// the phone sends only the digest.
nlohmann::json build_imported_overwatch_proof(const nlohmann::json& body, std::int64_t redaction_count);

// Each event is its own append, so on a failure the earlier ones stay; the same
// events again find what they appended before. Inside a caller's transaction the
// appends join it.
Status import_overwatch_continuity_events(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> envelopes,
                                          const AccountAuthority& authority, const Clock& clock = system_clock());

}  // namespace orvel
