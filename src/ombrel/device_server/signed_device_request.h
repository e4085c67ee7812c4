#pragma once
// A paired phone's signed request as the continuity routes check it: headers,
// identifiers, the body's own request id, the clock window and the session
// first; then one signature verification; then a guard the ledger asks again.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/pairing/pairing_store_reads.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct SignedDeviceRequest {
    std::string session_id;
    std::string key_id;
    std::string request_id;
    std::string requested_at;
    std::string signature;
    DeviceSessionBinding session;
    std::vector<std::string> device_scopes;
    std::vector<std::string> session_scopes;
    std::vector<std::string> required_scopes;
    bool verified = false;
};

// The checks before any verification, in order; texts begin "invalid_request_signature:",
// "unauthorized_session:", "continuity_auth_error:" or "pairing_repair_required:".
Result<SignedDeviceRequest> build_signed_device_request(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                        const RequestHeaders& headers, std::string_view body_request_id,
                                                        std::vector<std::string> required_scopes, const Clock& clock);

// The binding (device, session, key, signature) the request came under.
TrustedDeviceSession session_binding_of(const SignedDeviceRequest& request);

// The session is the binding's, trusted, unrevoked, unexpired, keyed as the
// binding says and grants every required scope.
Status check_session_binding(const SignedDeviceRequest& request, const TrustedDeviceSession& binding, const Clock& clock);

enum class ResendRule {
    refused,
    // The same request again (same id, same logical hash, requestedAt aside) after
    // its answer was lost: verified without a new replay record, so that the
    // ledger answers it with the receipt it saved. Only where the ledger's own
    // idempotency makes a repeat harmless.
    same_request_answered_again,
};

// check_session_binding, then the one signature verification (which records the
// request id against replay); sets the verified flag.
Status verify_signed_device_request(WorkspaceDatabase& db, SignedDeviceRequest& request,
                                    const TrustedDeviceSession& binding, const RequestHeaders& headers,
                                    std::string_view method, std::string_view path, const nlohmann::json& body,
                                    const AccountAuthority& authority, const Clock& clock,
                                    ResendRule resend = ResendRule::refused);

// What the ledger asks of a verified request: the session binding again, that the
// request was verified (never a second verification: the replay record would
// refuse it), and each pushed event signed by the session device's key.
class ContinuitySessionGuard final : public ContinuityPeerVerifier {
public:
    ContinuitySessionGuard(const SignedDeviceRequest& request, const Clock& clock);
    Status authorize_trusted_session(const TrustedDeviceSession& session) override;
    Status verify_signed_push_request(const TrustedDeviceSession& session, std::string_view canonical_push) override;
    Status verify_event_signature(const TrustedDeviceSession& session, const ContinuityEventEnvelope& envelope,
                                  std::string_view signing_payload) override;

private:
    const SignedDeviceRequest& request_;
    const Clock& clock_;
    SessionKeyContinuityPeerVerifier events_;
};

}  // namespace orvel
