#pragma once
// The fixed series of checks an event pushed by the phone passes before it may
// reach the ledger; syntax first, so nothing malformed is ever hashed.
#include <string_view>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/ledger/continuity_push.h"

namespace orvel {

inline constexpr std::size_t kMaxPushedPayloadBytes = 131072;
inline constexpr std::size_t kMaxPushedEnvelopeBytes = 262144;

Status validate_trusted_device_session(const TrustedDeviceSession& session);
Status validate_pushed_continuity_envelope(const ContinuityEventEnvelope& envelope, const ContinuityPush& push,
                                           const TrustedDeviceSession& session, ContinuityPeerVerifier& verifier);
std::string blob_envelope_account_ref_error();

}  // namespace orvel
