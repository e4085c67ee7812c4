#pragma once
// The device and runtime descriptors both sides of a pairing exchange, and this
// desktop's own descriptors and endpoint paths.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/ombrel_public_key.h"

namespace orvel {

struct OmbrelDeviceIdentity {
    std::string device_id;
    std::string product;
    std::string kind;
    std::string display_name;
    std::string platform;
    OmbrelPublicKey public_key;
};

struct OmbrelRuntimeIdentity {
    std::string runtime_id;
    std::string runtime_kind;
    std::string version;
    std::vector<std::string> agent_ids;
    std::vector<std::string> capabilities;
};

struct OmbrelContinuityEndpoints {
    std::string bootstrap, consume, trust, sync_push, sync_pull, sync_ack, asset_avatar;
    std::optional<std::string> blob_manifest, blob_chunk_template, vault_unlock, vault_grant, vault_revoke_template;
};

// "ORVEL OS on " and the computer's name: COMPUTERNAME, else HOSTNAME, else the
// host name the kernel reports, else "Desktop"; "ORVEL Desktop" when blank.
std::string desktop_display_name();

OmbrelDeviceIdentity build_desktop_device_identity(const OmbrelInstallationIdentity& identity);
OmbrelRuntimeIdentity build_desktop_runtime_identity(const OmbrelInstallationIdentity& identity);
OmbrelContinuityEndpoints build_continuity_endpoints();

nlohmann::ordered_json OmbrelDeviceIdentity_serialize(const OmbrelDeviceIdentity& device);
nlohmann::ordered_json OmbrelRuntimeIdentity_serialize(const OmbrelRuntimeIdentity& runtime);
// Absent optional paths are left out, not written as null.
nlohmann::ordered_json OmbrelContinuityEndpoints_serialize(const OmbrelContinuityEndpoints& endpoints);

// Strict readers: every member required, unknown members refused.
Result<OmbrelDeviceIdentity> OmbrelDeviceIdentity_deserialize_value(const nlohmann::json& value);
Result<OmbrelRuntimeIdentity> OmbrelRuntimeIdentity_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
