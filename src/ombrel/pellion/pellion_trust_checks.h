#pragma once
// The read-only gates in front of everything a phone can make the desktop do
// through Pellion events: a current trusted session, the peer authorship rule,
// and a current thread binding that names a desktop session.
#include <cstdint>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The authenticated phone session a materialisation runs for.
struct VerifiedPeerSession {
    std::string device_id;
    std::string session_id;
    std::string device_binding_key_id;
    std::string request_label;
};

// The current trusted session every phone-made Pellion row records.
struct TrustedPellionSession {
    std::string session_id;
    std::string trust_id;
    std::string device_id;
    std::string issued_at;
    std::int64_t trust_revision = 0;
    bool operator==(const TrustedPellionSession&) const = default;
};

Result<TrustedPellionSession> require_trusted_pellion_session(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                              const VerifiedPeerSession& verified,
                                                              const Clock& clock);

// A phone may author only thread, activation-request and turn-request events,
// and never choose the desktop session. Pure.
Status authorize_peer_pellion_event(const ContinuityEventEnvelope& envelope);

// The bound desktop session id of a live binding written under this session,
// trust revision and account generation.
Result<std::string> require_current_pellion_thread_binding(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                           const TrustedPellionSession& session,
                                                           std::string_view conversation_id);

}  // namespace orvel
