/*
 * Describes this desktop to a paired device and converts such descriptions to and from JSON. The
 * builders combine the stored installation identity with the pairing contract's fixed words and
 * the computer's current name; the serializers write members in a fixed order, and the readers
 * fill a local record that is returned only if the whole value was accepted. The display name is
 * looked up at each build, so it follows a renamed computer while the ids stay the same.
 */
#include "ombrel/identity/ombrel_device_identity.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>

#include "core/json_text_reader.h"
#include "core/text.h"
#include "core/wire_member_keys.h"
#include "ombrel/identity/pairing_contract.h"

namespace orvel {

namespace {

// The first variable that is set to valid UTF-8 wins, even when it is empty: with COMPUTERNAME set
// to nothing, HOSTNAME is not asked and the display name becomes "ORVEL Desktop". Text that is not
// UTF-8 is passed over, because the name ends up in JSON, which nlohmann refuses to dump with
// invalid bytes by default.
std::optional<std::string> computer_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(name);
        if (value && is_valid_utf8(value)) return std::string(value);
    }
    // A desktop session rarely exports HOSTNAME, so ask the kernel before giving up.
    char host[HOST_NAME_MAX + 1] = {};
    // The extra zeroed byte in the buffer leaves room for the terminator after a name of the
    // greatest length.
    if (gethostname(host, sizeof host) == 0 && host[0] != '\0' && is_valid_utf8(host)) return std::string(host);
    return std::nullopt;
}

}  // namespace

std::string desktop_display_name() {
    const std::string name = computer_name().value_or("Desktop");
    // The trimmed text is a view into name, which therefore has to stay alive until the return. A
    // name of " desk " gives "ORVEL OS on desk".
    const auto trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty()) return "ORVEL Desktop";
    return "ORVEL OS on " + std::string(trimmed);
}

// Filled by position, so the order must follow the struct's members: five of them are strings, and
// two swapped ones would still compile.
OmbrelDeviceIdentity build_desktop_device_identity(const OmbrelInstallationIdentity& identity) {
    return {identity.device_id, "orvel", "desktop", desktop_display_name(), std::string(kDesktopPlatform),
            identity.public_key};
}

OmbrelRuntimeIdentity build_desktop_runtime_identity(const OmbrelInstallationIdentity& identity) {
    // The inner braces around the two iterators build a vector from the range, giving five
    // capability strings, whereas {"quarn"} is a list of one agent id.
    return {identity.runtime_id, "orvel-node", std::string(kDesktopRuntimeVersion), {"quarn"},
            {kDesktopRuntimeCapabilities.begin(), kDesktopRuntimeCapabilities.end()}};
}

// The three vault paths are left unset, so the serialized form has nine members: seven fixed ones
// and the two blob paths. The parts in braces, such as {blobId}, are sent as they stand; nothing
// here fills them in.
OmbrelContinuityEndpoints build_continuity_endpoints() {
    OmbrelContinuityEndpoints endpoints;
    endpoints.bootstrap = "/v1/continuity/pairing/bootstrap";
    endpoints.consume = "/v1/continuity/pairing/consume";
    endpoints.trust = "/v1/continuity/pairing/trust";
    endpoints.sync_push = "/v1/continuity/sync/push";
    endpoints.sync_pull = "/v1/continuity/sync/pull";
    endpoints.sync_ack = "/v1/continuity/sync/ack";
    endpoints.asset_avatar = "/v1/continuity/asset/avatar/{ref}";
    endpoints.blob_manifest = "/v1/continuity/sync/blob/manifest";
    endpoints.blob_chunk_template = "/v1/continuity/sync/blob/{blobId}/chunks/{index}";
    return endpoints;
}

nlohmann::ordered_json OmbrelDeviceIdentity_serialize(const OmbrelDeviceIdentity& device) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["deviceId"] = device.device_id;
    json["product"] = device.product;
    json["kind"] = device.kind;
    json["displayName"] = device.display_name;
    json["platform"] = device.platform;
    json["publicKey"] = OmbrelPublicKey_serialize(device.public_key);
    return json;
}

nlohmann::ordered_json OmbrelRuntimeIdentity_serialize(const OmbrelRuntimeIdentity& runtime) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["runtimeId"] = runtime.runtime_id;
    json["runtimeKind"] = runtime.runtime_kind;
    json["version"] = runtime.version;
    json["agentIds"] = runtime.agent_ids;
    json["capabilities"] = runtime.capabilities;
    return json;
}

nlohmann::ordered_json OmbrelContinuityEndpoints_serialize(const OmbrelContinuityEndpoints& endpoints) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["bootstrap"] = endpoints.bootstrap;
    json["consume"] = endpoints.consume;
    json["trust"] = endpoints.trust;
    json["syncPush"] = endpoints.sync_push;
    json["syncPull"] = endpoints.sync_pull;
    json["syncAck"] = endpoints.sync_ack;
    json["assetAvatar"] = endpoints.asset_avatar;
    // Pointers avoid copying the optionals, so in the loop *path is the optional and **path its
    // text. The table's order is also the order of the members in the output.
    const std::array<std::pair<const char*, const std::optional<std::string>*>, 5> optional_paths{{
        {"blobManifest", &endpoints.blob_manifest},
        {"blobChunkTemplate", &endpoints.blob_chunk_template},
        {"vaultUnlock", &endpoints.vault_unlock},
        {"vaultGrant", &endpoints.vault_grant},
        {"vaultRevokeTemplate", &endpoints.vault_revoke_template},
    }};
    for (const auto& [name, path] : optional_paths)
        if (*path) json[name] = **path;
    return json;
}

Result<OmbrelDeviceIdentity> OmbrelDeviceIdentity_deserialize_value(const nlohmann::json& value) {
    OmbrelDeviceIdentity device;
    // The fields write straight into device, which has to be declared before them and outlive the
    // read. When the read fails, TRY returns the error and the half-filled record is dropped.
    std::array fields{value_text_field("deviceId", device.device_id), value_text_field("product", device.product),
                      value_text_field("kind", device.kind), value_text_field("displayName", device.display_name),
                      value_text_field("platform", device.platform),
                      value_record_field("publicKey", device.public_key, &OmbrelPublicKey_deserialize_value)};
    TRY(read_wire_value_record(value, kOmbrelDeviceIdentityKeys, fields));
    return device;
}

Result<OmbrelRuntimeIdentity> OmbrelRuntimeIdentity_deserialize_value(const nlohmann::json& value) {
    OmbrelRuntimeIdentity runtime;
    std::array fields{value_text_field("runtimeId", runtime.runtime_id),
                      value_text_field("runtimeKind", runtime.runtime_kind),
                      value_text_field("version", runtime.version),
                      value_record_field("agentIds", runtime.agent_ids, &value_text_list),
                      value_record_field("capabilities", runtime.capabilities, &value_text_list)};
    // Both lists go through value_text_list, so an agent id or a capability has to be text, but
    // its word is not compared with the ones this desktop knows.
    TRY(read_value_record(value, "OmbrelRuntimeIdentity", fields, true));
    return runtime;
}

}  // namespace orvel
