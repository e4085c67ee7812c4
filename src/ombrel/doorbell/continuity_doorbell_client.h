#pragma once
// The client that rings the relay so the paired phone wakes and pulls. One per
// process, installed at start-up and never replaced; a ring writes nothing and
// keeps nothing but its attempt count and its current token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kContinuityDoorbellPath = "/api/v1/ombrel/continuity-doorbells";
inline constexpr std::string_view kContinuityDoorbellUserAgent = "ORVEL-OS/0.1";
inline constexpr std::chrono::milliseconds kContinuityDoorbellTimeout{2'000};

// 1 to 160 bytes of ASCII letters, digits, '-', '.', ':' and '_'.
bool is_doorbell_identifier(std::string_view text);

enum class ContinuityDoorbellReason { message_available, sync_requested, state_changed, wake };
std::string_view continuity_doorbell_reason_name(ContinuityDoorbellReason reason);

struct ContinuityDoorbellRequest {
    std::string client_doorbell_id;  // also the Idempotency-Key
    std::string source_device_id;
    ContinuityDoorbellReason reason = ContinuityDoorbellReason::wake;
    std::string occurred_at;
};

// Compact: client_doorbell_id, source_device_id, reason, occurred_at.
std::string ContinuityDoorbellRequest_write_json(const ContinuityDoorbellRequest& request);

struct ContinuityDoorbellResponse {
    std::uint16_t status = 0;
    std::string body;
};

struct PeerSyncReceipt {
    std::string receipt_id;
    std::string client_doorbell_id;
    std::string status;
    std::string received_at;
    bool duplicate = false;
    bool coalesced = false;
    std::string dispatch_status;
    bool delivery_acknowledged = false;
};

// One object holding the eight members exactly once each (any order), or an
// array of the eight values in declaration order; anything else is malformed.
Result<PeerSyncReceipt> PeerSyncReceipt_deserialize(std::string_view body);

class ContinuityDoorbellSessionProvider {
public:
    virtual ~ContinuityDoorbellSessionProvider() = default;
    virtual Result<std::string> current_access_token() = 0;
    // `stale` is the token the relay refused.
    virtual Result<std::string> refresh_access_token(std::string_view stale) = 0;
};

class ContinuityDoorbellPoster {
public:
    virtual ~ContinuityDoorbellPoster() = default;
    virtual Result<ContinuityDoorbellResponse> post(std::string_view endpoint_url, std::string_view access_token,
                                                    std::string_view idempotency_key,
                                                    const ContinuityDoorbellRequest& request) = 0;
};

// One POST through the platform HTTP client: never follows a redirect (the
// bearer token must not travel to another host), 2 s to connect and 2 s of
// silence allowed while the answer arrives.
Result<ContinuityDoorbellResponse> post_continuity_doorbell(std::string_view endpoint_url,
                                                            std::string_view access_token,
                                                            std::string_view idempotency_key,
                                                            const ContinuityDoorbellRequest& request);

class HttpContinuityDoorbellPoster final : public ContinuityDoorbellPoster {
public:
    Result<ContinuityDoorbellResponse> post(std::string_view endpoint_url, std::string_view access_token,
                                            std::string_view idempotency_key,
                                            const ContinuityDoorbellRequest& request) override {
        return post_continuity_doorbell(endpoint_url, access_token, idempotency_key, request);
    }
};

struct ContinuityDoorbellClient {
    std::string endpoint_url;
    std::string source_device_id;
    std::shared_ptr<ContinuityDoorbellSessionProvider> session_provider;
    std::shared_ptr<ContinuityDoorbellPoster> poster;
    // The pause between attempts; the thread sleeps unless a test says otherwise.
    std::function<void(std::chrono::milliseconds)> pause;
};

// The relay origin: ORVEL_CONTINUITY_RELAY_URL, else the account service's. It
// must be an origin without path or trailing slash, https, or plain http only
// for a loopback host, since the bearer token travels with every ring.
Result<std::string> continuity_relay_base_url();

// A client over the given parts; the checks of an install apply.
Result<ContinuityDoorbellClient> build_continuity_doorbell_client(
    std::string_view relay_base_url, const std::string& source_device_id,
    std::shared_ptr<ContinuityDoorbellSessionProvider> session_provider,
    std::shared_ptr<ContinuityDoorbellPoster> poster);

// The account-session provider, the HTTP poster and the relay setting; once per
// process ("peer sync doorbell is already installed" afterwards, the first stays).
Status install_continuity_doorbell_client(const std::string& source_device_id);
// The slot itself: set once, like the install.
Status place_continuity_doorbell_client(std::shared_ptr<const ContinuityDoorbellClient> client);
bool is_continuity_doorbell_installed();
std::shared_ptr<const ContinuityDoorbellClient> installed_continuity_doorbell_client();
// Empties the slot; only tests that install several clients in one process.
void reset_continuity_doorbell_slot_for_testing();

// At most three attempts with 125 ms and 300 ms between them; a 401 refreshes
// the token before the next one. True once the relay's receipt passes.
Result<bool> ring_continuity_doorbell(const ContinuityDoorbellClient& client, const ContinuityDoorbellRequest& request);

Result<PeerSyncReceipt> validate_peer_sync_receipt(std::string_view expected_client_doorbell_id,
                                                   const ContinuityDoorbellResponse& response);

}  // namespace orvel
