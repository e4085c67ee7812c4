#pragma once
// A push from the paired phone as the device server hands it over: the decoded
// body, the session it arrived under and the server's verifier.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/identity/ombrel_public_key.h"

namespace orvel {

class JsonTextReader;

struct ContinuityCursor {
    std::string stream_id;
    std::int64_t last_sequence = 0;
    std::optional<std::string> last_event_id;
    std::optional<ContinuityHlc> last_hlc;
    std::string opaque;

    bool operator==(const ContinuityCursor&) const = default;
};

struct ContinuityBlobBatch {
    std::vector<nlohmann::json> manifests;
    std::vector<nlohmann::json> chunks;
};

struct ContinuityPush {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string request_id;
    std::string source_device_id;
    std::string stream_id;
    std::optional<ContinuityCursor> base_cursor;
    std::vector<ContinuityEventEnvelope> events;
    ContinuityBlobBatch blobs;
};

struct TrustedDeviceSession {
    std::string trusted_device_id;
    std::string session_id;
    std::string device_binding_key_id;
    std::string proof;
};

class ContinuityPeerVerifier {
public:
    virtual ~ContinuityPeerVerifier() = default;
    virtual Status authorize_trusted_session(const TrustedDeviceSession& session) = 0;
    virtual Status verify_signed_push_request(const TrustedDeviceSession& session, std::string_view canonical_push) = 0;
    virtual Status verify_event_signature(const TrustedDeviceSession& session, const ContinuityEventEnvelope& envelope,
                                          std::string_view signing_payload) = 0;
};

// The event signature check against one paired device key: an event is taken
// only when signed by that key under the request's key id. It authorises no
// session by itself; the device server's session guard, which checked the
// request, answers those questions and lends it only this check.
class SessionKeyContinuityPeerVerifier final : public ContinuityPeerVerifier {
public:
    explicit SessionKeyContinuityPeerVerifier(OmbrelPublicKey device_key) : device_key_(std::move(device_key)) {}
    Status authorize_trusted_session(const TrustedDeviceSession& session) override;
    Status verify_signed_push_request(const TrustedDeviceSession& session, std::string_view canonical_push) override;
    Status verify_event_signature(const TrustedDeviceSession& session, const ContinuityEventEnvelope& envelope,
                                  std::string_view signing_payload) override;

private:
    OmbrelPublicKey device_key_;
};

std::string ContinuityCursor_write_json(const ContinuityCursor& cursor);
// An object (unknown members skipped, a repeated one refused; lastEventId and
// lastHlc may be absent or null) or an array of all five members.
Result<ContinuityCursor> ContinuityCursor_deserialize(JsonTextReader& reader);
// One whole text (a served cursor as stored); only white space may follow.
Result<ContinuityCursor> ContinuityCursor_deserialize(std::string_view text);
// The whole push as a JSON value, baseCursor null when absent.
Result<nlohmann::ordered_json> ContinuityPush_serialize(const ContinuityPush& push);
// The decoded body (object form; the envelopes with their own reader).
Result<ContinuityPush> ContinuityPush_deserialize_from_str(std::string_view text);

}  // namespace orvel
