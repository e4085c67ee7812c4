#pragma once
// The checks every sync message, cursor and ledger insert passes first.
#include <cstdint>
#include <string_view>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/ledger/continuity_push.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kContinuitySyncProtocolId = "vaskerune.continuity.sync.v1";

Status check_continuity_protocol_header(std::string_view protocol_id, std::int64_t version,
                                        std::string_view message_type, std::string_view expected_message_type);

Status validate_continuity_cursor(const ContinuityCursor& cursor);

struct ContinuityMessageHeader {
    std::string_view account_ref;
    std::string_view protocol_id;
    std::int64_t version = 0;
    std::string_view message_type;
};

// What every signed sync request passes first, in this order: the captured
// account is still the durable one and is the message's, the protocol and
// message type are the expected ones, and the session is sound and authorised.
Status check_continuity_request_start(WorkspaceDatabase& db, const CapturedAccountAuthority& captured,
                                      const ContinuityMessageHeader& header, std::string_view expected_message_type,
                                      const TrustedDeviceSession& session, ContinuityPeerVerifier& verifier);

// The envelope's previousEventHash against the stored event one position
// earlier in its stream. A stream this installation holds nothing of may start
// anywhere: gap tracking never demands its first event.
Status check_continuity_previous_hash(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope);

}  // namespace orvel
