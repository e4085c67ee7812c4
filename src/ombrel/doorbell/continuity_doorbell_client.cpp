/*
 * Rings a relay over HTTP for one device and counts the ring as done once the relay's receipt
 * checks out. Building a client checks the relay origin and device id; installing puts that client
 * in a process-wide slot, from which callers take a shared pointer under a mutex. A ring checks
 * its request, gets a token from the session provider, and posts through the poster, pausing
 * between attempts. The final answer goes through receipt validation, which parses the body
 * strictly and compares the echoed doorbell id with the one sent.
 */
#include "ombrel/doorbell/continuity_doorbell_client.h"

#include <array>
#include <mutex>
#include <thread>

#include "account/account_service_client.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/time.h"
#include "ombrel/doorbell/doorbell_session_provider.h"
#include "platform/http_client.h"

namespace orvel {

namespace {

constexpr const char* kRelayUrlVariable = "ORVEL_CONTINUITY_RELAY_URL";

// Never destroyed: a ring on a thread left running at exit still reads the slot.
std::mutex& slot_mutex = *new std::mutex;
// Read and written under slot_mutex. Callers get a copy of the shared pointer, so a client already
// handed out outlives a reset of the slot.
std::shared_ptr<const ContinuityDoorbellClient>& slot = *new std::shared_ptr<const ContinuityDoorbellClient>;

// Names the field but leaves its value out of the error text.
std::unexpected<std::string> invalid_field(std::string_view key) {
    return fail("continuity doorbell " + std::string(key) + " is invalid");
}

// A token holding CR, LF or another control character would write headers of its own.
bool is_header_safe(std::string_view token) {
    // Read as unsigned char so that bytes from 0x80 up pass; as a signed char they would be
    // negative and fall below 0x20.
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Passes a provider's error through unchanged, so the first token and a refreshed one can go
// through the same check.
Result<std::string> checked_token(Result<std::string> token) {
    if (!token) return token;
    if (!is_header_safe(*token)) return fail("continuity doorbell authorization is unavailable");
    return token;
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

Status check_relay_origin(std::string_view base_url) {
    const auto scheme_end = base_url.find("://");
    if (scheme_end == std::string_view::npos) return fail("the relay URL has no scheme");
    const auto scheme = base_url.substr(0, scheme_end);
    const auto authority = base_url.substr(scheme_end + 3);
    // The '@' matters for the loopback test below: "localhost:x@other" would be cut at its colon
    // to "localhost", while the request would go to "other".
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos)
        return fail("the relay URL must be an origin without path, query or trailing slash");
    std::string_view host = authority;
    // An IPv6 host has colons of its own, so it is cut after the bracket and not at the last
    // colon: "[::1]:8080" gives "[::1]". With no closing bracket the whole text stays and matches
    // no loopback name.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // The scheme is compared as written, so an upper-case "HTTPS" is refused.
    if (scheme == "https" || (scheme == "http" && is_loopback_host(host))) return {};
    return fail("the relay URL must use https (http only for a loopback host)");
}

}  // namespace

// The allowed set has no space, CR or LF, which lets an accepted id go into the Idempotency-Key
// header as it is. Ranges are compared directly, so the locale has no say.
bool is_doorbell_identifier(std::string_view text) {
    if (text.empty() || text.size() > 160) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string_view continuity_doorbell_reason_name(ContinuityDoorbellReason reason) {
    switch (reason) {
        case ContinuityDoorbellReason::message_available: return "message_available";
        case ContinuityDoorbellReason::sync_requested: return "sync_requested";
        case ContinuityDoorbellReason::state_changed: return "state_changed";
        case ContinuityDoorbellReason::wake: return "wake";
    }
    // Reached when the value is none of the enumerators, which a cast can produce. With no default
    // case above, a compiler can warn about an enumerator that has no name yet.
    return "wake";
}

std::string ContinuityDoorbellRequest_write_json(const ContinuityDoorbellRequest& request) {
    // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put
    // occurred_at before reason.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["client_doorbell_id"] = request.client_doorbell_id;
    value["source_device_id"] = request.source_device_id;
    value["reason"] = std::string(continuity_doorbell_reason_name(request.reason));
    value["occurred_at"] = request.occurred_at;
    return to_compact_json(value);
}

Result<PeerSyncReceipt> PeerSyncReceipt_deserialize(std::string_view body) {
    const auto malformed = [] { return fail("continuity doorbell returned a malformed receipt"); };
    const auto parsed = parse_json_strict(body);
    if (!parsed) return malformed();
    PeerSyncReceipt receipt;
    // Exactly one of text and flag is set, and that choice also fixes the JSON type the value must
    // have.
    struct Member {
        std::string_view key;
        std::string* text;
        bool* flag;
    };
    // The order is part of the wire format, because the array form is matched by position. The
    // pointers lead into the local receipt, which is filled in place.
    const std::array<Member, 8> members{{{"receipt_id", &receipt.receipt_id, nullptr},
                                         {"client_doorbell_id", &receipt.client_doorbell_id, nullptr},
                                         {"status", &receipt.status, nullptr},
                                         {"received_at", &receipt.received_at, nullptr},
                                         {"duplicate", nullptr, &receipt.duplicate},
                                         {"coalesced", nullptr, &receipt.coalesced},
                                         {"dispatch_status", &receipt.dispatch_status, nullptr},
                                         {"delivery_acknowledged", nullptr, &receipt.delivery_acknowledged}}};
    // Checks the type before get, which would throw on a mismatch. Null is refused, and so are 0
    // and 1 for a flag.
    const auto take = [](const Member& member, const nlohmann::json& value) {
        if (member.text) {
            if (!value.is_string()) return false;
            *member.text = value.get<std::string>();
        } else {
            if (!value.is_boolean()) return false;
            *member.flag = value.get<bool>();
        }
        return true;
    };
    if (parsed->is_array()) {
        // The count must match before indexing: reading past the end of a const JSON array is
        // undefined behaviour.
        if (parsed->size() != members.size()) return malformed();
        for (std::size_t i = 0; i < members.size(); ++i)
            if (!take(members[i], (*parsed)[i])) return malformed();
        return receipt;
    }
    // The strict reader already refused a repeated key; a ninth or a missing one is counted here.
    if (!parsed->is_object() || parsed->size() != members.size()) return malformed();
    // With eight distinct keys counted, finding all eight names also proves that there is no
    // unknown one.
    for (const auto& member : members) {
        const auto found = parsed->find(std::string(member.key));
        if (found == parsed->end() || !take(member, *found)) return malformed();
    }
    return receipt;
}

// Makes a single attempt and hands back whatever status the response carries; retrying and judging
// are left to ring_continuity_doorbell.
Result<ContinuityDoorbellResponse> post_continuity_doorbell(std::string_view endpoint_url,
                                                            std::string_view access_token,
                                                            std::string_view idempotency_key,
                                                            const ContinuityDoorbellRequest& request) {
    platform::HttpRequest http;
    http.method = "POST";
    http.url = std::string(endpoint_url);
    http.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
    http.headers.push_back({"Idempotency-Key", std::string(idempotency_key)});
    http.headers.push_back({"Content-Type", "application/json"});
    http.body = ContinuityDoorbellRequest_write_json(request);
    http.user_agent = std::string(kContinuityDoorbellUserAgent);
    http.connect_timeout = kContinuityDoorbellTimeout;
    http.idle_timeout = kContinuityDoorbellTimeout;
    // Twice 2,000 ms sets 4 s for an attempt, which also limits an answer that keeps trickling in
    // within the idle limit. Three attempts and both pauses budget 12.425 s for a ring, token
    // refreshes aside.
    http.total_timeout = 2 * kContinuityDoorbellTimeout;
    http.follow_redirects = false;
    // Once the head is in, a failure is one of reading the receipt.
    bool head_received = false;
    http.on_head = [&head_received](int) { head_received = true; };
    auto response = platform::send(http);
    if (!response) {
        if (head_received) return fail("unable to read continuity doorbell receipt");
        return fail("continuity doorbell request failed");
    }
    return ContinuityDoorbellResponse{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

Result<std::string> continuity_relay_base_url() {
    auto base_url = base_url_setting_or(kRelayUrlVariable, account_service_base_url());
    // Applies to whichever URL was chosen, so the account service's own URL must be a bare origin
    // too.
    TRY(check_relay_origin(base_url));
    return base_url;
}

Result<ContinuityDoorbellClient> build_continuity_doorbell_client(
    std::string_view relay_base_url, const std::string& source_device_id,
    std::shared_ptr<ContinuityDoorbellSessionProvider> session_provider,
    std::shared_ptr<ContinuityDoorbellPoster> poster) {
    if (!session_provider || !poster || !check_relay_origin(relay_base_url))
        return fail("unable to create continuity doorbell client");
    if (!is_doorbell_identifier(source_device_id)) return invalid_field("source_device_id");
    ContinuityDoorbellClient client;
    // Plain joining works because the checked origin has no trailing slash and the path starts
    // with one.
    client.endpoint_url = std::string(relay_base_url) + std::string(kContinuityDoorbellPath);
    client.source_device_id = source_device_id;
    client.session_provider = std::move(session_provider);
    client.poster = std::move(poster);
    client.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return client;
}

// The slot is tested last, in place_continuity_doorbell_client. A second install with a bad device
// id therefore reports the id, not that a client is already installed.
Status install_continuity_doorbell_client(const std::string& source_device_id) {
    const auto relay = continuity_relay_base_url();
    if (!relay) return fail("unable to create continuity doorbell client");
    auto client = TRY(build_continuity_doorbell_client(*relay, source_device_id,
                                                       std::make_shared<AccountSessionDoorbellProvider>(),
                                                       std::make_shared<HttpContinuityDoorbellPoster>()));
    return place_continuity_doorbell_client(std::make_shared<const ContinuityDoorbellClient>(std::move(client)));
}

Status place_continuity_doorbell_client(std::shared_ptr<const ContinuityDoorbellClient> client) {
    // The test and the assignment share one lock, so of two installs at the same moment just one
    // can win.
    std::lock_guard lock(slot_mutex);
    if (slot) return fail("peer sync doorbell is already installed");
    slot = std::move(client);
    return {};
}

bool is_continuity_doorbell_installed() { return installed_continuity_doorbell_client() != nullptr; }

std::shared_ptr<const ContinuityDoorbellClient> installed_continuity_doorbell_client() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

void reset_continuity_doorbell_slot_for_testing() {
    std::lock_guard lock(slot_mutex);
    slot.reset();
}

// The request is checked before a token is read, so a bad one costs neither a credential lookup
// nor a network call.
Result<bool> ring_continuity_doorbell(const ContinuityDoorbellClient& client,
                                      const ContinuityDoorbellRequest& request) {
    if (!is_doorbell_identifier(request.client_doorbell_id)) return invalid_field("client_doorbell_id");
    if (!is_doorbell_identifier(request.source_device_id)) return invalid_field("source_device_id");
    if (!parse_rfc3339(request.occurred_at)) return invalid_field("occurred_at");
    // A client is bound to one device when built; a request made for another id is not sent
    // through it.
    if (request.source_device_id != client.source_device_id)
        return fail("continuity doorbell source device changed");

    auto token = TRY(checked_token(client.session_provider->current_access_token()));
    constexpr int kAttempts = 3;
    constexpr std::array<std::chrono::milliseconds, 2> kPauses{std::chrono::milliseconds(125),
                                                               std::chrono::milliseconds(300)};
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == kAttempts;
        // Each attempt carries the same doorbell id as its idempotency key, so a relay can
        // recognise a repeat when its earlier answer was lost on the way.
        auto response = client.poster->post(client.endpoint_url, token, request.client_doorbell_id, request);
        if (!response) {
            if (last) return fail(response.error());
        } else if (response->status == 401) {
            // A failed refresh ends the ring at once. The refresh also runs on the last attempt,
            // so a third 401 still asks for a new token before the ring fails.
            token = TRY(checked_token(client.session_provider->refresh_access_token(token)));
            if (last) return fail("continuity doorbell retry budget exhausted");
        } else if (response->status == 429 || (response->status >= 500 && response->status <= 599)) {
            if (last) return fail("continuity doorbell retry budget exhausted");
        } else {
            // Other statuses are final: a 2xx must carry a valid receipt, and a 404, say, is
            // reported as rejected without another attempt.
            TRY(validate_peer_sync_receipt(request.client_doorbell_id, *response));
            return true;
        }
        // Each branch above returns on the third attempt, so the index is 0 or 1: 125 ms, then 300
        // ms.
        const auto pause = kPauses[static_cast<std::size_t>(attempt - 1)];
        // Calling an empty std::function would throw, so a client put together without a pause
        // sleeps here instead.
        if (client.pause) client.pause(pause);
        else std::this_thread::sleep_for(pause);
    }
}

// The status is judged before the body, since a refusal need not carry a receipt. The duplicate
// and coalesced flags must be present but may hold either value.
Result<PeerSyncReceipt> validate_peer_sync_receipt(std::string_view expected_client_doorbell_id,
                                                   const ContinuityDoorbellResponse& response) {
    if (response.status < 200 || response.status > 299)
        return fail("continuity doorbell was rejected (" + platform::http_reason_phrase(response.status) + ")");
    auto receipt = TRY(PeerSyncReceipt_deserialize(response.body));
    if (!is_doorbell_identifier(receipt.receipt_id)) return invalid_field("receipt_id");
    if (!is_doorbell_identifier(receipt.client_doorbell_id)) return invalid_field("client_doorbell_id");
    if (receipt.client_doorbell_id != expected_client_doorbell_id)
        return fail("continuity doorbell receipt idempotency mismatch");
    if (receipt.status != "received") return fail("continuity doorbell receipt status is not received");
    // The receipt may vouch for the doorbell being received, not for content reaching the peer, so
    // a true flag here fails the ring.
    if (receipt.delivery_acknowledged) return fail("continuity doorbell receipt falsely claimed content delivery");
    if (!parse_rfc3339(receipt.received_at)) return fail("continuity doorbell receipt timestamp is invalid");
    // The limit counts bytes of the untrimmed text, and the wording itself is not checked against
    // a list.
    if (trim_unicode_whitespace(receipt.dispatch_status).empty() || receipt.dispatch_status.size() > 160)
        return fail("continuity doorbell dispatch status is invalid");
    return receipt;
}

}  // namespace orvel
