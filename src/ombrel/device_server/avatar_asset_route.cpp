/*
 * Stores a phone's JPEG avatar under a name derived from its own bytes. handle_avatar_asset_upload
 * opens the workspace, takes the account transition lock and reads the current authority, then
 * upload does the work. Data passes from path to body to signature, and only a verified request
 * has its image decoded, matched against its name and written. The account authority is checked
 * again around each of these stages, so a change of account ends the request with an error.
 */
#include "account/account_authority.h"
#include "core/base64.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/device_server/phone_asset_routes.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/device_server/signed_device_request.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace avatar_asset_route {

constexpr std::string_view kPrefix = "/v1/continuity/asset/avatar/";

// Empty text passes, so the caller must fix the length itself.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

RequestHeaders headers_of(const platform::ReceivedHttpRequest& request) {
    RequestHeaders headers;
    // Assignment by name means that the last of several equal header names wins.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    return headers;
}

Result<RouteResponse> upload(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context,
                             WorkspaceDatabase& db, const AccountAuthority& authority) {
    const auto& clock = *context.services.clock;
    TRY(require_unchanged_account_authority(db, authority));
    const std::string_view path = request.path;
    if (path.size() <= kPrefix.size() || !path.starts_with(kPrefix))
        return fail("invalid_avatar_ref: avatar asset path is malformed");
    const auto ref = path.substr(kPrefix.size());
    // The prefix is 28 characters and "avatar." is 7, so the hex part starts at 35 and 12 digits
    // end at 47. The length is tested before substr(35), which would throw on a path shorter than
    // that.
    if (!ref.starts_with("avatar.") || path.size() != 47 || !is_lower_hex(path.substr(35)))
        return fail("invalid_avatar_ref: reference must be avatar.<12 lowercase hex>");
    const auto body = TRY(parse_json_request_body(request.body));
    const auto body_ref = body.is_object() ? body.find("ref") : body.end();
    if (!body.is_object() || body_ref == body.end() || !body_ref->is_string())
        return fail("invalid_avatar_asset: body ref is required");
    // The path and the body each name the avatar. They must agree, because the reference from the
    // path becomes the row's key and is the one returned in the receipt.
    if (body_ref->get_ref<const std::string&>() != ref)
        return fail("invalid_avatar_ref: body ref does not match the request path");
    // Trimming only serves to refuse a blank id; the id goes into the signed request exactly as
    // sent.
    const auto request_id = body.find("requestId");
    if (request_id == body.end() || !request_id->is_string() ||
        trim_unicode_whitespace(request_id->get_ref<const std::string&>()).empty())
        return fail("invalid_avatar_asset: requestId is required");
    const auto headers = headers_of(request);
    auto signed_request = TRY(build_signed_device_request(db, authority, headers, request_id->get<std::string>(),
                                                          {"sync.push"}, clock));
    const auto binding = session_binding_of(signed_request);
    TRY(verify_signed_device_request(db, signed_request, binding, headers, "POST", path, body, authority, clock));
    TRY(require_unchanged_account_authority(db, authority));
    // The image is looked at only after the signature holds, so an unsigned request gets no
    // further than the reference and request id checks.
    const auto bytes_member = body.find("bytes");
    if (bytes_member == body.end() || !bytes_member->is_string())
        return fail("invalid_avatar_asset: base64 bytes payload is required");
    const auto bytes = base64_decode(trim_unicode_whitespace(bytes_member->get_ref<const std::string&>()));
    if (!bytes) return fail("invalid_avatar_asset: bytes are not valid base64");
    if (bytes->size() > kAvatarByteLimit) return fail("invalid_avatar_asset: avatar exceeds the 2 MB cap");
    // The size test comes first, so the three indexes are in range. The casts matter where char is
    // signed: 0xff would otherwise compare as -1 and never equal 255.
    if (bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xff ||
        static_cast<unsigned char>((*bytes)[1]) != 0xd8 || static_cast<unsigned char>((*bytes)[2]) != 0xff)
        return fail("invalid_avatar_asset: avatar bytes are not JPEG");
    // The name is the first 12 hex digits of the SHA-256 of the decoded bytes: a digest starting
    // 0a1b2c3d4e5f belongs to avatar.0a1b2c3d4e5f and to no other reference.
    if (sha256_hex(*bytes).substr(0, 12) != path.substr(35))
        return fail("invalid_avatar_ref: avatar bytes do not match the content address");
    // Sending the same avatar again updates its row instead of failing on the key. The owner is
    // part of that key, so two accounts can hold the same reference side by side.
    const auto stored = db.run(
        "INSERT INTO ombrel_continuity_avatar_assets (owner_account_ref, ref, content_type, byte_length, bytes, updated_at) "
        "VALUES (?1, ?2, 'image/jpeg', ?3, ?4, ?5) ON CONFLICT (owner_account_ref, ref) DO UPDATE SET "
        "content_type = excluded.content_type, byte_length = excluded.byte_length, bytes = excluded.bytes, "
        "updated_at = excluded.updated_at",
        authority.active_account_ref, ref, static_cast<std::int64_t>(bytes->size()),
        db::Blob(bytes->begin(), bytes->end()), format_rfc3339_utc(clock.now()));
    if (!stored) return fail("invalid_avatar_asset: unable to store avatar: " + stored.error());
    TRY(require_unchanged_account_authority(db, authority));
    // The hook is optional, and it runs after the write so that a refresh can find the new row.
    if (context.services.notify_messages_refresh) context.services.notify_messages_refresh("continuity-avatar-asset");
    nlohmann::json answer = {{"byteLength", bytes->size()},
                             {"messageType", "avatarAssetReceipt"},
                             {"ok", true},
                             {"protocolId", "vaskerune.continuity.sync.v1"},
                             {"ref", ref},
                             {"version", 1}};
    TRY(require_unchanged_account_authority(db, authority));
    return RouteResponse{202, std::move(answer)};
}

}  // namespace avatar_asset_route

Result<RouteResponse> handle_avatar_asset_upload(const platform::ReceivedHttpRequest& request,
                                                 const DeviceRouteContext& context) {
    const auto root = TRY(context.services.resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    // The guard is a local that lives until the return, so the lock covers reading the authority
    // and the whole upload.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    return avatar_asset_route::upload(request, context, db, authority);
}

}  // namespace orvel
