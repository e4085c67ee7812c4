/*
 * Turns the JSON a phone sends to consume a pairing code into a checked OmbrelConsumeRequest.
 * normalize_consume_body first folds older member names and query parameters into the current
 * shape, read_consume_request then fills the struct, and check_consume_request tests its fields
 * and finally the signature over them. The callback URL and the request time depend on the
 * desktop's own state, so separate functions check them against values the caller passes in.
 * Nothing here stores anything: a failure comes back as a text whose part before the colon is the
 * error code.
 */
#include "ombrel/pairing/consume_request.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/base64url.h"
#include "core/continuity_identifier.h"
#include "core/json_text_reader.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/wire_member_keys.h"
#include "ombrel/identity/pairing_contract.h"
#include "ombrel/pairing/local_host.h"
#include "ombrel/pairing/pairing_proof.h"
#include "core/parsed_url.h"

namespace orvel {

namespace {

constexpr std::array<std::string_view, 9> kContinuityCapabilities{
    "sync.push",   "sync.pull",    "sync.ack",        "sync.blob",    "vault.unlock",
    "vault.grant", "vault.revoke", "pairing.consume", "pairing.trust"};
constexpr std::array<std::string_view, 5> kRuntimeKinds{"codex", "hermes", "generic", "orvel-node", "ombrel-android"};

// Counts characters, not bytes, for the length limits in validate_device_identity: 80 three-byte
// characters are 240 bytes and still fit a limit of 80. An undecodable byte counts as one, which
// also keeps the loop moving forward.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = utf8::decode_at(text, i);
        i += decoded.valid ? decoded.length : 1;
        ++count;
    }
    return count;
}

// A value of another type and a text of nothing but whitespace both give no result, so callers can
// go on to the next source without telling the two apart.
std::optional<std::string> non_blank_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> member_text(const nlohmann::json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    return non_blank_text(*found);
}

// Empty text is refused because all_of is true for it; otherwise the empty part in "1..2" would
// pass as a number.
bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Needs three numeric parts and an optional lowercase suffix. "1.2.3-rc.1" splits at the first '-'
// into the core "1.2.3" and the suffix "rc.1" and passes; "1.2" has two parts and fails.
bool is_valid_runtime_version(std::string_view version) {
    const auto separator = version.find_first_of("-+");
    const auto core = version.substr(0, separator);
    int parts = 0;
    for (std::size_t start = 0;;) {
        const auto dot = core.find('.', start);
        if (!is_digits(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 3) return false;
    // Only the first '-' or '+' separates, and the suffix may hold '-' but no further '+':
    // "1.2.3+5-a" passes, "1.2.3-a+5" fails. A bare "1.2.3-" fails for its empty suffix.
    if (separator != std::string_view::npos) {
        const auto suffix = version.substr(separator + 1);
        if (suffix.empty() || !std::ranges::all_of(suffix, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
            }))
            return false;
    }
    return std::ranges::all_of(version, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
    });
}

// Gives the desktop's own addresses the same form as the callback in normalize_peer_callback_url:
// parsed, serialized, trailing slashes removed. The two must stay alike, or equal addresses would
// compare as different.
std::optional<std::string> url_base(std::string_view text) {
    auto parsed = parse_url(trim_unicode_whitespace(text));
    if (!parsed) return std::nullopt;
    auto serialized = parsed->serialize();
    while (!serialized.empty() && serialized.back() == '/') serialized.pop_back();
    return serialized;
}

}  // namespace

bool is_valid_setup_code_format(std::string_view code) {
    // The form is three groups of four, such as AB12-CD34-EF56, 14 characters with dashes at
    // positions 4 and 9. The size is tested first because the indexing relies on it. Lowercase is
    // refused, not converted.
    if (code.size() != 14 || code[4] != '-' || code[9] != '-') return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i == 4 || i == 9) continue;
        const char c = code[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Works on a copy, so the caller's body keeps its older names. The order counts: the setup code is
// taken out of the older members and wrappers before these are checked and erased.
Result<nlohmann::json> normalize_consume_body(const nlohmann::json& body, const QueryParameters& query) {
    if (!body.is_object()) return fail("invalid_pairing_request: consume body must be a JSON object");
    nlohmann::json object = body;
    auto rename = [&](const char* legacy, const char* current) {
        // The current name wins. If both are present, the older member is left in place and its
        // value is not used.
        if (object.contains(current)) return;
        const auto found = object.find(legacy);
        if (found == object.end()) return;
        // The value is copied out first, since erase ends the life of what found points to.
        auto value = *found;
        object.erase(found);
        object[current] = std::move(value);
    };
    rename("contract", "protocolId");
    rename("contractVersion", "version");
    if (!object.contains("messageType")) object["messageType"] = "consumeRequest";
    // A setupCode member in the body ends the search even if it is null or blank; the later steps
    // then judge that value. Otherwise the first non-blank text wins, in the order query,
    // top-level older names, "pairing", "pair". With c=AB12-CD34-EF56 in the query and another
    // code in the body's "code", the query's is taken and the two are not compared.
    if (!object.contains("setupCode")) {
        std::optional<std::string> code;
        for (std::string_view name : {"setupCode", "setup_code", "code", "c"}) {
            if (code) break;
            if (const auto found = query.find(name); found != query.end()) {
                const auto trimmed = trim_unicode_whitespace(found->second);
                if (!trimmed.empty()) code = std::string(trimmed);
            }
        }
        for (std::string_view name : {"setup_code", "code", "c"})
            if (!code) code = member_text(object, name);
        for (std::string_view wrapper : {"pairing", "pair"}) {
            const auto found = object.find(wrapper);
            if (found == object.end() || !found->is_object()) continue;
            for (std::string_view name : {"setupCode", "setup_code", "code", "c"})
                if (!code) code = member_text(*found, name);
        }
        if (!code) return fail("invalid_pairing_request: setupCode is required for pairing");
        object["setupCode"] = *code;
    }
    // The wrappers are erased below, so any member other than a code would vanish without notice;
    // {"pair":{"c":"X","note":"y"}} is therefore an error. This runs even when setupCode was given
    // directly, and an empty wrapper or one that is no object fails too.
    for (std::string_view wrapper : {"pairing", "pair"}) {
        const auto found = object.find(wrapper);
        if (found == object.end()) continue;
        bool supported = found->is_object() && !found->empty();
        if (supported)
            for (const auto& [name, value] : found->items())
                if (name != "c" && name != "code" && name != "setupCode" && name != "setup_code") supported = false;
        if (!supported) return fail("invalid_pairing_request: legacy pairing wrapper contains unsupported fields");
    }
    for (std::string_view name : {"setup_code", "code", "c", "pairing", "pair"}) object.erase(std::string(name));
    return object;
}

Result<OmbrelPairingProof> OmbrelPairingProof_deserialize_value(const nlohmann::json& value) {
    OmbrelPairingProof proof;
    // The fields are bound to the members of proof, so proof has to be declared before them and is
    // complete only after the read below succeeds.
    std::array fields{value_text_field("algorithm", proof.algorithm), value_text_field("keyId", proof.key_id),
                      value_text_field("challengeId", proof.challenge_id),
                      value_text_field("signature", proof.signature)};
    TRY(read_wire_value_record(value, kOmbrelPairingProofKeys, fields));
    return proof;
}

Result<OmbrelConsumeRequest> OmbrelConsumeRequest_deserialize_value(const nlohmann::json& value) {
    OmbrelConsumeRequest request;
    // Nested records are read where their name falls, so of several faults the
    // phone is told about the one whose name sorts first.
    ValueField callback{"peerCallbackUrl", FieldPresence::optional,
                        [&request](const nlohmann::json& v) -> Status {
                            request.peer_callback_url = nullptr;
                            if (auto url = TRY(value_optional_text(v))) request.peer_callback_url = *url;
                            return {};
                        },
                        [&request] { request.peer_callback_url = nullptr; }};
    std::array fields{value_text_field("protocolId", request.protocol_id),
                      value_i64_field("version", request.version),
                      value_text_field("messageType", request.message_type),
                      value_text_field("consumeId", request.consume_id),
                      value_text_field("accountRef", request.account_ref),
                      value_text_field("setupCode", request.setup_code),
                      value_text_field("requestedAt", request.requested_at),
                      value_record_field("device", request.device, &OmbrelDeviceIdentity_deserialize_value),
                      value_record_field("runtime", request.runtime, &OmbrelRuntimeIdentity_deserialize_value),
                      value_record_field("requestedCapabilities", request.requested_capabilities, &value_text_list),
                      std::move(callback),
                      value_record_field("proof", request.proof, &OmbrelPairingProof_deserialize_value)};
    TRY(read_wire_value_record(value, kOmbrelConsumeRequestKeys, fields));
    return request;
}

Result<OmbrelConsumeRequest> read_consume_request(const nlohmann::json& normalized) {
    auto request = OmbrelConsumeRequest_deserialize_value(normalized);
    // Puts the reader's message behind an error code, so a malformed payload reports in the same
    // form as the checks that follow.
    if (!request) return fail("invalid_pairing_request: consume payload does not match v1: " + request.error());
    return request;
}

Status validate_device_identity(const OmbrelDeviceIdentity& device) {
    const auto& key = device.public_key;
    const auto name_length = scalar_count(device.display_name);
    const auto platform_length = scalar_count(device.platform);
    if (!is_continuity_identifier(device.device_id) || device.product != "ombrel" ||
        (device.kind != "phone" && device.kind != "tablet") || name_length < 1 || name_length > 80 ||
        platform_length < 1 || platform_length > 40 || (key.algorithm != "ES256" && key.algorithm != "Ed25519") ||
        !is_continuity_identifier(key.key_id))
        return fail("invalid_device_metadata: device identity does not match pairing v1");
    const auto bytes = base64url_decode(key.value);
    if (!bytes) return fail("invalid_device_metadata: public key encoding is invalid");
    // The algorithm was limited to two names above, so the second case is ES256: an uncompressed
    // point, the byte 0x04 and two 32-byte coordinates, 65 bytes in all. An Ed25519 key is 32
    // bytes.
    const bool shaped = key.algorithm == "Ed25519" ? bytes->size() == 32
                                                   : bytes->size() == 65 && (*bytes)[0] == 0x04;
    // The thumbprint is recomputed from the decoded bytes, so the one sent along cannot name a
    // different key.
    if (!shaped || public_key_thumbprint(*bytes) != key.thumbprint)
        return fail("invalid_device_metadata: public key thumbprint is invalid");
    return {};
}

Status validate_runtime_identity(const OmbrelRuntimeIdentity& runtime) {
    constexpr std::string_view invalid = "invalid_runtime_metadata: runtime identity does not match pairing v1";
    if (!is_continuity_identifier(runtime.runtime_id)) return fail(invalid);
    if (std::ranges::find(kRuntimeKinds, runtime.runtime_kind) == kRuntimeKinds.end()) return fail(invalid);
    if (!is_valid_runtime_version(runtime.version)) return fail(invalid);
    if (runtime.agent_ids.empty()) return fail(invalid);
    // The set holds views into runtime.agent_ids, which outlives it. insert reports false for an
    // id already seen, so a repeated agent fails like a malformed one.
    std::set<std::string_view> seen;
    for (const auto& agent : runtime.agent_ids)
        if (!is_continuity_identifier(agent) || !seen.insert(agent).second) return fail(invalid);
    return validate_continuity_capabilities(runtime.capabilities);
}

// Used for the runtime's advertised list and for the requested list. Names must match exactly, and
// the first bad entry decides the error: a second "sync.pull" is reported as a duplicate, an
// unlisted name as unsupported.
Status validate_continuity_capabilities(const std::vector<std::string>& capabilities) {
    if (capabilities.empty()) return fail("capability_mismatch: at least one capability is required");
    std::set<std::string_view> seen;
    for (const auto& capability : capabilities) {
        if (std::ranges::find(kContinuityCapabilities, capability) == kContinuityCapabilities.end())
            return fail("capability_mismatch: unsupported capability " + capability);
        if (!seen.insert(capability).second) return fail("capability_mismatch: capabilities must be unique");
    }
    return {};
}

// Builds what the phone's signature must cover, so adding, dropping or renaming a member here
// makes signatures over the old set fail. Insertion order does not matter, as nlohmann::json sorts
// object keys. Of the proof only challengeId is included; the signature cannot cover itself.
nlohmann::json build_pairing_proof_material(const OmbrelConsumeRequest& request) {
    nlohmann::json material = nlohmann::json::object();
    material["protocolId"] = request.protocol_id;
    material["version"] = request.version;
    material["messageType"] = request.message_type;
    material["challengeId"] = request.proof.challenge_id;
    material["consumeId"] = request.consume_id;
    material["setupCode"] = request.setup_code;
    material["requestedAt"] = request.requested_at;
    material["accountRef"] = request.account_ref;
    material["device"] = nlohmann::json(OmbrelDeviceIdentity_serialize(request.device));
    material["runtime"] = nlohmann::json(OmbrelRuntimeIdentity_serialize(request.runtime));
    material["requestedCapabilities"] = request.requested_capabilities;
    // The URL goes in as received, before normalize_peer_callback_url trims it or drops a slash,
    // and is left out, not written as null, when there is none.
    if (request.peer_callback_url.is_string()) material["peerCallbackUrl"] = request.peer_callback_url;
    return material;
}

// Protocol and version come first, so a request of another version is told so instead of failing
// on some field. The signature comes last, because it is verified with the device key that
// validate_device_identity has checked by then.
Status check_consume_request(const OmbrelConsumeRequest& request) {
    if (request.protocol_id != kPairingProtocolId)
        return fail("unsupported_protocol: expected vaskerune.continuity.pairing.v1");
    if (request.version != kPairingProtocolVersion)
        return fail("unsupported_protocol_version: pairing version must be 1");
    if (request.message_type != "consumeRequest")
        return fail("invalid_pairing_request: messageType must be consumeRequest");
    if (!is_continuity_identifier(request.consume_id) || !is_valid_setup_code_format(request.setup_code))
        return fail("invalid_pairing_request: consumeId or setupCode format is invalid");
    TRY(validate_device_identity(request.device));
    TRY(validate_runtime_identity(request.runtime));
    TRY(validate_continuity_capabilities(request.requested_capabilities));
    // The request may ask for less than the runtime advertises but not more: with sync.push and
    // sync.pull advertised, asking for sync.pull passes and sync.ack fails.
    for (const auto& capability : request.requested_capabilities)
        if (std::ranges::find(request.runtime.capabilities, capability) == request.runtime.capabilities.end())
            return fail("capability_mismatch: requested capability is not advertised by the runtime");
    const auto& key = request.device.public_key;
    // Ties the proof to the key in the same request. Without this a proof could name one key while
    // the signature is verified with another.
    if (request.proof.algorithm != key.algorithm || request.proof.key_id != key.key_id ||
        !is_continuity_identifier(request.proof.challenge_id))
        return fail("invalid_pairing_proof: proof key binding is invalid");
    return verify_pairing_proof_signature(key, build_pairing_proof_material(request), request.proof.signature);
}

Result<std::optional<std::string>> normalize_peer_callback_url(const nlohmann::json& url,
                                                               const ContinuityTransportState& transport) {
    using Url = std::optional<std::string>;
    // No URL is a valid answer: null, a non-text value and a blank text give an empty optional,
    // which callers must tell apart from an error.
    if (!url.is_string()) return Url{};
    const auto trimmed = trim_unicode_whitespace(url.get_ref<const std::string&>());
    if (trimmed.empty()) return Url{};
    auto parsed = parse_url(trimmed);
    if (!parsed) return fail("invalid_peer_callback: callback URL is invalid");
    // A text that parses but names no host (mailto:, data:) is no base URL either.
    if ((parsed->scheme != "https" && parsed->scheme != "http") || !parsed->host || parsed->host->empty() ||
        !parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
        (!parsed->path.empty() && parsed->path != "/"))
        return fail(
            "invalid_peer_callback: callback must be an HTTP(S) base URL without credentials, query, fragment, or "
            "path");
    auto normalized = parsed->serialize();
    while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
    std::vector<std::string> own;
    // Order and repeats in this list do not matter, since one match is enough to refuse. An entry
    // that does not parse is passed over by the loop.
    own.push_back(transport.transports.empty() ? std::string() : transport.transports.front().base_url);
    own.push_back(transport.localhost_url);
    own.push_back(transport.emulator_url);
    own.insert(own.end(), transport.all_urls.begin(), transport.all_urls.end());
    for (const auto& advertised : transport.transports) own.push_back(advertised.base_url);
    for (const auto& candidate : own)
        if (auto base = url_base(candidate); base && *base == normalized)
            return fail("invalid_peer_callback: callback URL must be distinct from this desktop");
    // The desktop may call this address later: never one on this machine or link-local. The
    // desktop's own addresses are named as such first, so a phone is told what it sent.
    if (is_loopback_or_unspecified_host(*parsed->host) || is_link_local_host(*parsed->host))
        return fail("invalid_peer_callback: callback URL is invalid");
    return Url{normalized};
}

// Accepts requestedAt from 300 seconds before creation up to the earlier of now plus 300 seconds
// and the expiry. Created 10:00, expiring 10:10, at 10:02 the range is 09:55 to 10:07; at 10:08 it
// ends at 10:10, as the expiry gets no slack. Both ends are included. Only requestedAt is held
// against the expiry, not now.
Status check_requested_at_window(std::string_view requested_at, std::string_view created_at,
                                 std::string_view expires_at, std::chrono::system_clock::time_point now) {
    const auto requested = parse_rfc3339(requested_at);
    if (!requested) return fail("invalid_pairing_request: requestedAt must be RFC3339");
    const auto created = parse_rfc3339(created_at);
    // The creation and expiry times come from the bootstrap, not from the request, so an
    // unreadable one has its own error code.
    if (!created) return fail("pairing_repair_required: bootstrap creation time is invalid");
    const auto expires = parse_rfc3339(expires_at);
    if (!expires) return fail("pairing_repair_required: bootstrap expiry is invalid");
    const auto window = std::chrono::seconds(300);
    if (*requested < *created - window || *requested > now + window || *requested > *expires)
        return fail("invalid_pairing_request: requestedAt is outside the bootstrap window");
    return {};
}

// Reads one text two levels down, so {"a":{"b":" x "}} with "a" and "b" gives "x". A missing
// level, a level that is no object and a blank or non-text value all give no result.
std::optional<std::string> read_nested_json_string(const nlohmann::json& value, std::string_view member,
                                                   std::string_view inner) {
    if (!value.is_object()) return std::nullopt;
    const auto outer = value.find(member);
    if (outer == value.end() || !outer->is_object()) return std::nullopt;
    return member_text(*outer, inner);
}

}  // namespace orvel
