/*
 * Serves older phones that authenticate with a bearer token and a pairing nonce instead of signed
 * requests. Each handler opens the workspace, takes the account lock, finds the signed-in account
 * and matches the phone against that account's devices. It then marks the device as seen, reads
 * the sync state and builds its answer while the lock is still held. Before answering, it checks
 * that the account is still the one it started with. The import does the same but stores the
 * payload before marking the device.
 */
#include "ombrel/device_server/legacy_sync_routes.h"

#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/ledger/legacy_sync_import.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "ombrel/sync/ombrel_sync_route_response.h"
#include "ombrel/sync/ombrel_sync_rows.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "ombrel/sync/ombrel_sync_stream_details.h"

namespace orvel {

namespace legacy_sync_routes {

// Absent, non-string and blank members all come back as nullopt, so callers can chain fallbacks. A
// body that is not an object is accepted and simply has no members, which also covers metadata
// that failed to parse.
std::optional<std::string> body_text(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return std::nullopt;
    const auto member = body.find(key);
    if (member == body.end() || !member->is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(member->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The header comes first, then "token", then "syncToken". Only top-level body members are looked
// at, so a token inside "payload" is not found.
std::optional<std::string> bearer_token(const RequestHeaders& headers, const nlohmann::json& body) {
    if (const auto header = headers.find("authorization"); header != headers.end()) {
        const std::string_view value = header->second;
        // Only these two spellings; any other falls back to the body.
        if (value.starts_with("Bearer ") || value.starts_with("bearer ")) {
            // Both accepted prefixes are 7 characters long, space included. A header with nothing
            // after the prefix falls back to the body as well.
            const auto rest = trim_unicode_whitespace(value.substr(7));
            if (!rest.empty()) return std::string(rest);
        }
    }
    if (auto token = body_text(body, "token")) return token;
    return body_text(body, "syncToken");
}

std::optional<std::string> pairing_nonce(const RequestHeaders& headers, const nlohmann::json& body) {
    // A header that is there counts, even blank: the body is not asked then.
    if (const auto header = headers.find("x-ombrel-pairing-nonce"); header != headers.end())
        return std::string(trim_unicode_whitespace(header->second));
    if (auto nonce = body_text(body, "nonce")) return nonce;
    return body_text(body, "pairingNonce");
}

// A repeated header keeps its last value, because each assignment overwrites the one before.
RequestHeaders headers_of(const platform::ReceivedHttpRequest& request) {
    RequestHeaders headers;
    for (const auto& [name, value] : request.headers) headers[name] = value;
    return headers;
}

// What a handler works with after authentication. The lock is not in here: it sits in the caller's
// own optional, declared before this value, so the database is destroyed first and the lock is
// released last.
struct Held {
    WorkspaceDatabase db;
    std::filesystem::path root;
    AccountAuthority authority;
    std::string device_id;
};

// Root, database, the lock, the signed-in account, then the phone's bearer.
Result<Held> start(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context,
                   const nlohmann::json& body, std::optional<AccountAuthorityTransitionGuard>& guard) {
    Held held{};
    held.root = TRY(context.services.resolve_workspace_root());
    held.db = TRY(open_workspace_db(held.root));
    // Taken before the account is read, so the account, the device match and the handler's later
    // work all fall under one lock. If a later step here fails, the guard is released when the
    // calling handler returns.
    guard.emplace(TRY(lock_account_authority_transition()));
    const auto authority = TRY(read_current_account_authority(held.db));
    // This code has no status of its own, so it is answered with 400.
    if (!authority)
        return fail("account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
    held.authority = *authority;
    held.device_id = TRY(authenticate_legacy_android_request(held.db, headers_of(request), body, held.authority));
    return held;
}

// The answer older phones read: the state with its readiness summary and
// stream details, a receipt id and the redaction policy, under the message.
Result<nlohmann::json> sync_route_response(WorkspaceDatabase& db, const OmbrelSyncState& state,
                                           std::string_view device_id, std::string_view message) {
    auto summary = build_ombrel_sync_readiness(state, {}, {});
    // Has to run before the response is built, since it adds the stream details to the summary the
    // response is made from.
    TRY(attach_ombrel_sync_stream_details(db, summary));
    return build_ombrel_sync_route_response(device_id, summary, message);
}

}  // namespace legacy_sync_routes

// Finds the device whose stored token hash equals the hash of the presented token and returns its
// id. Only rows owned by the given account are considered, so a token paired under another account
// is answered as unknown. A row without a usable token hash, status or nonce hash is passed over,
// while a revoked match or a wrong nonce ends the search at once.
Result<std::string> authenticate_legacy_android_request(WorkspaceDatabase& db, const RequestHeaders& headers,
                                                        const nlohmann::json& body, const AccountAuthority& authority) {
    const auto token = legacy_sync_routes::bearer_token(headers, body);
    if (!token) return fail("unauthorized_legacy: missing Android bearer token");
    const auto nonce = legacy_sync_routes::pairing_nonce(headers, body);
    const auto token_hash = sha256_hex(*token);
    const auto nonce_hash = nonce ? std::optional(sha256_hex(*nonce)) : std::nullopt;
    struct Row {
        std::string id, status, metadata;
    };
    // The rowid order fixes which row decides when several hold the same token hash.
    const auto rows = TRY(db.query_all(
        "SELECT id, status, metadata_json FROM ombrel_devices WHERE owner_account_ref = ?1 ORDER BY rowid",
        [](const db::Statement& s) { return Row{s.column_text(0), s.column_text(1), s.column_text(2)}; },
        authority.active_account_ref));
    for (const auto& row : rows) {
        // Exceptions are switched off: broken metadata yields a discarded value, body_text finds
        // nothing in it, and one damaged row does not stop the others from being tried.
        const auto metadata = nlohmann::json::parse(row.metadata, nullptr, false);
        const auto stored_token = legacy_sync_routes::body_text(metadata, "tokenHash");
        if (!stored_token || *stored_token != token_hash) continue;
        // Tested before the status filter below, which would otherwise skip the row and turn this
        // 403 into a 401.
        if (row.status == "revoked") return fail("revoked_legacy: Android bearer belongs to a revoked device");
        if (row.status != "paired" && row.status != "sync_recent") continue;
        const auto stored_nonce = legacy_sync_routes::body_text(metadata, "nonceHash");
        if (!stored_nonce) continue;
        // A nonce that was not sent is refused like a wrong one; later rows are not tried.
        if (!nonce_hash || *nonce_hash != *stored_nonce)
            return fail("unauthorized_legacy: Android pairing nonce was not accepted");
        return row.id;
    }
    return fail("unauthorized_legacy: Android bearer token was not accepted");
}

// Moves a paired device to sync_recent and stamps the time. The status condition keeps a revoked
// device from being brought back by a late request.
Status mark_legacy_android_device_seen(WorkspaceDatabase& db, std::string_view device_id,
                                       const AccountAuthority& authority, const Clock& clock) {
    return db.run(
        "UPDATE ombrel_devices SET last_seen_at = ?1, status = 'sync_recent' "
        "WHERE owner_account_ref = ?2 AND id = ?3 AND status <> 'revoked'",
        format_rfc3339_utc(clock.now()), authority.active_account_ref, device_id);
}

Result<nlohmann::json> serve_legacy_sync_state(const platform::ReceivedHttpRequest& request,
                                               const DeviceRouteContext& context) {
    std::optional<AccountAuthorityTransitionGuard> guard;
    // The empty object stands for the body, so on this route the token and nonce can come from
    // headers only.
    auto held = TRY(legacy_sync_routes::start(request, context, nlohmann::json::object(), guard));
    // Done before the state is read, so the read comes after this device's new status and time are
    // written.
    TRY(mark_legacy_android_device_seen(held.db, held.device_id, held.authority, *context.services.clock));
    const auto state = TRY(read_ombrel_sync_state(held.db));
    auto answer =
        TRY(legacy_sync_routes::sync_route_response(held.db, state, held.device_id, "ORVEL OS sync state ready."));
    // A changed account turns the finished answer into an error, so state read for one account is
    // not sent after a switch to another.
    TRY(require_unchanged_account_authority(held.db, held.authority));
    return answer;
}

Result<nlohmann::json> serve_legacy_sync_events(const platform::ReceivedHttpRequest& request,
                                                const DeviceRouteContext& context) {
    std::optional<AccountAuthorityTransitionGuard> guard;
    auto held = TRY(legacy_sync_routes::start(request, context, nlohmann::json::object(), guard));
    TRY(mark_legacy_android_device_seen(held.db, held.device_id, held.authority, *context.services.clock));
    const auto state = TRY(read_ombrel_sync_state(held.db));
    nlohmann::json cursors = nlohmann::json::array(), events = nlohmann::json::array();
    for (const auto& cursor : state.cursors) cursors.push_back(OmbrelSyncCursor_serialize(cursor));
    // Events are taken from the node memory part of the state only.
    for (const auto& event : state.orvel_node_memory.events) events.push_back(OmbrelOrvelNodeEvent_serialize(event));
    nlohmann::json answer = {{"cursors", std::move(cursors)},
                             {"deviceId", held.device_id},
                             {"events", std::move(events)},
                             {"ok", true},
                             {"updatedAt", state.updated_at}};
    TRY(require_unchanged_account_authority(held.db, held.authority));
    return answer;
}

Result<nlohmann::json> serve_legacy_sync_import(const platform::ReceivedHttpRequest& request,
                                                const DeviceRouteContext& context) {
    // Parsed before the lock is taken, so a malformed body is refused without waiting for it.
    const auto body = TRY(parse_json_request_body(request.body));
    std::optional<AccountAuthorityTransitionGuard> guard;
    auto held = TRY(legacy_sync_routes::start(request, context, body, guard));
    // Two shapes are accepted: {"payload": {...}} and the payload's members directly at the top
    // level.
    const bool wrapped = body.is_object() && body.contains("payload");
    auto payload = OmbrelSyncImportPayload_deserialize(wrapped ? body["payload"] : body);
    // The text before the colon serves as the code, "Invalid Ombrel sync payload", and the status
    // falls to 400.
    if (!payload) return fail("Invalid Ombrel sync payload: " + payload.error());
    // A payload that names no device is attributed to the authenticated one, so it still has a
    // device to belong to.
    if (!payload->device) {
        OmbrelDeviceInput device;
        device.id = held.device_id;
        // The label comes from the top level even when the payload sits under "payload".
        device.label = legacy_sync_routes::body_text(body, "deviceName").value_or("Ombrel Android");
        device.platform = "android";
        device.status = "paired";
        device.metadata = nlohmann::json{{"source", "authorized_http_sync"}};
        payload->device = std::move(device);
    }
    if (!payload->bridge_base_url) payload->bridge_base_url = "native-http";
    // Overwritten whatever the phone sent, while the base URL above is filled in only when absent.
    payload->pairing_status = "sync_recent";
    const auto captured = TRY(capture_account_authority(held.db));
    TRY(import_ombrel_legacy_payload(held.db, *payload, captured, *context.services.clock));
    // Runs after the import, so the authenticated device ends as sync_recent with this time
    // whatever the import wrote, unless it is revoked.
    TRY(mark_legacy_android_device_seen(held.db, held.device_id, held.authority, *context.services.clock));
    // The snapshot files show the imported state; a failed write is the answer,
    // though the import stays committed.
    if (context.services.refresh_snapshot_files) TRY(context.services.refresh_snapshot_files(held.db, held.root));
    // Read again after the import, so the readiness summary in the answer reflects what was just
    // stored.
    const auto state = TRY(read_ombrel_sync_state(held.db));
    auto answer = TRY(legacy_sync_routes::sync_route_response(held.db, state, held.device_id,
                                                              "Ombrel sync payload accepted by ORVEL OS."));
    TRY(require_unchanged_account_authority(held.db, held.authority));
    return answer;
}

}  // namespace orvel
