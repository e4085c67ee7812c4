#pragma once
// A phone's pairing consume request: the legacy body forms folded into the v1
// record, and every check that needs nothing but the request itself.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/identity/ombrel_device_identity.h"

namespace orvel {

struct OmbrelPairingProof {
    std::string algorithm, key_id, challenge_id, signature;
};

struct OmbrelConsumeRequest {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type, consume_id, account_ref, setup_code, requested_at;
    OmbrelDeviceIdentity device;
    OmbrelRuntimeIdentity runtime;
    std::vector<std::string> requested_capabilities;
    nlohmann::json peer_callback_url;  // null when absent
    OmbrelPairingProof proof;
};

using QueryParameters = std::map<std::string, std::string, std::less<>>;

bool is_valid_setup_code_format(std::string_view code);

Result<nlohmann::json> normalize_consume_body(const nlohmann::json& body, const QueryParameters& query);
// Strict records: a member they do not define is refused, and only
// peerCallbackUrl may be absent or null.
Result<OmbrelPairingProof> OmbrelPairingProof_deserialize_value(const nlohmann::json& value);
Result<OmbrelConsumeRequest> OmbrelConsumeRequest_deserialize_value(const nlohmann::json& value);
// The reader's refusal behind "invalid_pairing_request: consume payload does not match v1: ".
Result<OmbrelConsumeRequest> read_consume_request(const nlohmann::json& normalized);

Status validate_device_identity(const OmbrelDeviceIdentity& device);
Status validate_runtime_identity(const OmbrelRuntimeIdentity& runtime);
Status validate_continuity_capabilities(const std::vector<std::string>& capabilities);
nlohmann::json build_pairing_proof_material(const OmbrelConsumeRequest& request);

// Checks 1 to 10 in order: the first failure is the answer.
Status check_consume_request(const OmbrelConsumeRequest& request);

// Nothing for an absent or blank URL, else the scheme-host-port base.
Result<std::optional<std::string>> normalize_peer_callback_url(const nlohmann::json& url,
                                                               const ContinuityTransportState& transport);

Status check_requested_at_window(std::string_view requested_at, std::string_view created_at,
                                 std::string_view expires_at, std::chrono::system_clock::time_point now);

// The trimmed text of value[member][inner], when it is a non-blank string.
std::optional<std::string> read_nested_json_string(const nlohmann::json& value, std::string_view member,
                                                   std::string_view inner);

}  // namespace orvel
