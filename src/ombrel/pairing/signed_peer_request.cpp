/*
 * Decides whether a request from a paired phone may proceed, and spends its request id if so.
 * verify_signed_peer_request goes from account and headers to the clock window, then the stored
 * session, its key and scopes, and last the signature over the material from
 * build_signed_request_material. Only after the signature holds does it write: in one transaction
 * it prunes old replay records, checks capacity and inserts the new record. The account authority
 * is compared with the database again around those writes, so a request does not succeed under an
 * account that has been switched away.
 */
#include "ombrel/pairing/signed_peer_request.h"

#include <algorithm>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/pairing/pairing_proof.h"
#include "ombrel/pairing/pairing_store_reads.h"

namespace orvel {

namespace {

// Changes ASCII letters only, independent of the locale, so "post" and "POST" produce the same
// signed material and hash.
std::string upper_method(std::string_view method) {
    std::string upper(method);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// A header holding only white space counts as missing. The lookup is exact, so the map must
// already hold lower-case names.
Result<std::string> read_required_request_header(const RequestHeaders& headers, std::string_view name) {
    const auto found = headers.find(name);
    if (found != headers.end()) {
        const auto trimmed = trim_unicode_whitespace(found->second);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fail("invalid_request_signature: missing " + std::string(name));
}

// An absent key becomes JSON null and a blank one becomes an empty string, so the two give
// different signatures and hashes.
nlohmann::json idempotency_json(const std::optional<std::string>& key) {
    if (!key) return nullptr;
    return std::string(trim_unicode_whitespace(*key));
}

// Fails on the first element that is not a string rather than skipping it, so a damaged scope list
// grants nothing. An empty array is valid and gives no scopes.
Result<std::vector<std::string>> read_scopes(std::string_view text) {
    const auto value = TRY(parse_json_strict(text));
    if (!value.is_array()) return fail("invalid type: expected a sequence of strings");
    std::vector<std::string> scopes;
    for (const auto& scope : value) {
        if (!scope.is_string()) return fail("invalid type: expected a string");
        scopes.push_back(scope.get<std::string>());
    }
    return scopes;
}

// Makes room before the capacity check. It runs inside the caller's write transaction, so the
// counts below still hold when record_signed_request inserts.
Status prune_signed_request_replay(WorkspaceDatabase& db, const AccountAuthority& authority,
                                   std::string_view session_id, std::string_view request_id,
                                   std::chrono::sys_seconds now) {
    // The deletes below are keyed by this account, so a stale authority is refused before anything
    // is removed.
    TRY(require_unchanged_account_authority(db, authority));
    const auto& account = authority.active_account_ref;
    // Accepted times are all written as whole-second UTC texts, so comparing the texts
    // walks the accepted-time index to just the expired records.
    const auto cutoff = format_rfc3339_utc(now - kSignedRequestReplayRetention);
    // With now at 12:00:00 the cutoff is 11:00:00: a record of 10:59:59 goes and one of 11:00:00
    // stays. Anything older is already refused by the clock window, so its record guards nothing.
    if (auto pruned = db.run("DELETE FROM ombrel_session_requests WHERE owner_account_ref = ? AND accepted_at < ?",
                             account, cutoff);
        !pruned)
        return fail("Unable to prune signed request replay records: " + pruned.error());
    // Only sessions that still hold records are looked at.
    if (auto pruned = db.run(
            "DELETE FROM ombrel_session_requests WHERE owner_account_ref = ?1 AND session_id IN ("
            "SELECT c.session_id FROM ombrel_session_request_counts c JOIN ombrel_device_sessions s "
            "ON s.owner_account_ref = c.owner_account_ref AND s.session_id = c.session_id "
            "WHERE c.owner_account_ref = ?1 AND (s.revoked_at IS NOT NULL OR "
            "julianday(s.expires_at) <= julianday(?2)))",
            account, format_rfc3339_utc(now));
        !pruned)
        return fail("Unable to prune signed request replay records: " + pruned.error());
    // An id already on record skips the capacity check, so a replay at full capacity is still
    // reported as request_replay by the insert and not as request_capacity.
    const auto recorded = signed_request_already_accepted(db, account, session_id, request_id);
    if (!recorded) return fail("Unable to inspect signed request capacity: " + recorded.error());
    if (*recorded) return {};
    const auto in_session = count_session_requests_of_session(db, account, session_id);
    if (!in_session) return fail("Unable to inspect session request capacity: " + in_session.error());
    const auto in_account = count_session_requests_of_account(db, account);
    if (!in_account) return fail("Unable to inspect account request capacity: " + in_account.error());
    // The limits count records already held: with 4095 in the session one more is accepted, with
    // 4096 a new id is refused until pruning frees space. Refusing is the only choice here, since
    // dropping live records would let their requests be replayed.
    if (*in_session >= kSignedRequestSessionCapacity || *in_account >= kSignedRequestAccountCapacity)
        return fail("request_capacity: signed request replay protection is temporarily at capacity");
    return {};
}

// The replay bookkeeping and the record of an accepted request, in step order.
Status record_signed_request(WorkspaceDatabase& db, const AccountAuthority& authority, std::string_view device_id,
                             std::string_view session_id, std::string_view request_id, std::string_view request_hash,
                             std::chrono::sys_seconds now) {
    const auto& account = authority.active_account_ref;
    const auto now_text = format_rfc3339_utc(now);
    // Pruning has to precede the insert, otherwise expired records would count against the
    // capacity.
    TRY(prune_signed_request_replay(db, authority, session_id, request_id, now));
    TRY(require_unchanged_account_authority(db, authority));
    if (auto inserted = db.run("INSERT INTO ombrel_session_requests (owner_account_ref, session_id, request_id, "
                               "request_hash, accepted_at) VALUES (?, ?, ?, ?, ?)",
                               account, session_id, request_id, request_hash, now_text);
        !inserted) {
        // The table's uniqueness constraint is what detects a replay, and it is recognised by
        // SQLite's message text. Any other database error must not be reported as a replay.
        if (inserted.error().find("UNIQUE constraint failed") != std::string::npos)
            return fail("request_replay: signed requestId has already been accepted");
        return fail("Unable to record signed request: " + inserted.error());
    }
    TRY(db.run("UPDATE ombrel_device_sessions SET last_seen_at = ? WHERE owner_account_ref = ? AND session_id = ?",
               now_text, account, session_id));
    // The state condition keeps a device that is no longer trusted from being marked as seen.
    TRY(db.run("UPDATE ombrel_trusted_devices SET last_seen_at = ? WHERE owner_account_ref = ? AND device_id = ? "
               "AND state = 'trusted'",
               now_text, account, device_id));
    return {};
}

}  // namespace

// The phone must sign exactly these members, so a change to a name, a value or the method's case
// rule breaks verification for phones already paired. The body enters only through its canonical
// hash, which makes its key order and spacing irrelevant.
Result<nlohmann::json> build_signed_request_material(std::string_view method, std::string_view path,
                                                     std::string_view session_id, std::string_view key_id,
                                                     std::string_view request_id, std::string_view requested_at,
                                                     const std::optional<std::string>& idempotency_key,
                                                     const nlohmann::json& body) {
    nlohmann::json material = nlohmann::json::object();
    // at() throws when the member is missing, so the body must be an object with accountRef;
    // verify_signed_peer_request checks that before calling.
    material["accountRef"] = body.at("accountRef");
    material["bodyHash"] = TRY(canonical_json_sha256_hex(body));
    material["idempotencyKey"] = idempotency_json(idempotency_key);
    material["keyId"] = key_id;
    material["method"] = upper_method(method);
    material["path"] = path;
    material["requestId"] = request_id;
    material["requestedAt"] = requested_at;
    material["sessionId"] = session_id;
    return material;
}

// Identifies the request by its content. requestedAt is left out, so the same request signed again
// at a later time has the same hash, while another body, path or idempotency key changes it.
Result<std::string> compute_signed_request_hash(std::string_view method, std::string_view path,
                                                std::string_view session_id, std::string_view key_id,
                                                std::string_view request_id,
                                                const std::optional<std::string>& idempotency_key,
                                                const nlohmann::json& body) {
    const nlohmann::json logical = {{"version", 2},
                                    {"method", upper_method(method)},
                                    {"path", path},
                                    {"sessionId", session_id},
                                    {"keyId", key_id},
                                    {"requestId", request_id},
                                    {"idempotencyKey", idempotency_json(idempotency_key)},
                                    {"body", body}};
    // The prefix names the layout hashed above and is stored with the hash; a new layout needs a
    // new prefix to stay distinguishable from stored values.
    return "logical-v2:" + TRY(canonical_json_sha256_hex(logical));
}

Result<VerifiedPeerRequest> verify_signed_peer_request(WorkspaceDatabase& db, const RequestHeaders& headers,
                                                       std::string_view method, std::string_view path,
                                                       const nlohmann::json& body,
                                                       const std::vector<std::string>& required_scopes,
                                                       const AccountAuthority& authority, const Clock& clock) {
    const auto& account = authority.active_account_ref;
    constexpr std::string_view other_account = "account_authority_denied: request belongs to another account";
    // The order matters: the type is checked before the string is referenced below, since get_ref
    // throws on any other type.
    if (!body.is_object() || !body.contains("accountRef") || !body["accountRef"].is_string())
        return fail(kAccountAuthorityRequestAccountRefRequired);
    const auto& body_account = body["accountRef"].get_ref<const std::string&>();
    TRY(parse_account_authority_ref(body_account));
    if (body_account != account) return fail(other_account);
    // The account is named twice, in the body and in a header, and both must equal the active one.
    const auto header_account = TRY(read_required_request_header(headers, "x-vaskerune-account-ref"));
    TRY(parse_account_authority_ref(header_account));
    if (header_account != account) return fail(other_account);
    const auto session_id = TRY(read_required_request_header(headers, "x-vaskerune-session-id"));
    const auto key_id = TRY(read_required_request_header(headers, "x-vaskerune-key-id"));
    const auto request_id = TRY(read_required_request_header(headers, "x-vaskerune-request-id"));
    const auto requested_at = TRY(read_required_request_header(headers, "x-vaskerune-requested-at"));
    const auto signature = TRY(read_required_request_header(headers, "x-vaskerune-signature"));
    // Checked before these values reach the session lookup or the replay table.
    if (!is_continuity_identifier(session_id) || !is_continuity_identifier(key_id) ||
        !is_continuity_identifier(request_id))
        return fail("invalid_request_signature: request binding identifiers are invalid");
    const auto requested = parse_rfc3339(requested_at);
    if (!requested) return fail("invalid_request_signature: requested timestamp is invalid");
    // One reading of the clock serves the window and the session expiry.
    const auto now = clock.now();
    // The cast drops fractions toward zero: a request 300.9 seconds old counts as 300 and passes,
    // one 301 seconds old fails. The same bound applies to a phone whose clock runs ahead.
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(now - *requested).count();
    if (skew > 300 || skew < -300)
        return fail("invalid_request_signature: request timestamp is outside the allowed window");

    const auto view = TRY(read_device_session_binding(db, account, session_id));
    if (!view) return fail("unauthorized_session: device-bound session was not found");
    // Both the device and the session carry an owner, and each is checked against the authority.
    TRY(check_request_account_ref(authority, view->device_owner_account_ref));
    TRY(check_request_account_ref(authority, view->session_owner_account_ref));
    // Any one of the three is enough to refuse, so a session ends with its device even if its own
    // row was not marked.
    if (view->device_state != "trusted" || view->device_revoked_at || view->session_revoked_at)
        return fail("revoked_session: trusted device or session has been revoked");
    const auto expires = parse_rfc3339(view->session_expires_at);
    if (!expires) return fail("pairing_repair_required: session expiry is invalid");
    // The bound is inclusive: a session expiring exactly now is refused.
    if (*expires <= now) return fail("expired_session: device-bound session has expired");
    // The key must match the device's public key id and the session's binding, so a session cannot
    // be used with a key other than the one it was bound to.
    if (key_id != view->public_key_id || key_id != view->device_binding_key_id)
        return fail("invalid_request_signature: session key binding mismatch");
    const auto device_scopes = TRY(read_scopes(view->device_scopes_json));
    const auto session_scopes = TRY(read_scopes(view->session_scopes_json));
    // A scope must appear in both lists. If the device has a and b but the session only a, a
    // request needing b is refused; an empty requirement passes.
    for (const auto& scope : required_scopes)
        if (std::ranges::find(device_scopes, scope) == device_scopes.end() ||
            std::ranges::find(session_scopes, scope) == session_scopes.end())
            return fail("forbidden_scope: session does not grant the required capability");
    std::optional<std::string> idempotency_key;
    if (const auto found = headers.find("idempotency-key"); found != headers.end())
        idempotency_key = std::string(trim_unicode_whitespace(found->second));
    // The header values go in as trimmed above, so the phone must sign the trimmed texts.
    const auto material = TRY(build_signed_request_material(method, path, session_id, key_id, request_id,
                                                            requested_at, idempotency_key, body));
    const OmbrelPublicKey key{view->public_key_algorithm, view->public_key_id, view->public_key_value,
                              view->public_key_thumbprint};
    // Nothing has been written up to here, so a forged request neither uses up a request id nor
    // fills the capacity.
    if (!verify_pairing_proof_signature(key, material, signature))
        return fail("invalid_request_signature: trusted-device request verification failed");
    const auto request_hash =
        TRY(compute_signed_request_hash(method, path, session_id, key_id, request_id, idempotency_key, body));
    // Rounding down gives the whole-second texts that pruning compares: 12:00:00.9 is recorded as
    // 12:00:00.
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    // One write transaction, committed whatever its outcome: every statement's effect
    // stays as if it had committed alone, for one durable commit instead of several.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to record signed request: " + transaction.error());
    const auto recorded =
        record_signed_request(db, authority, view->device_id, session_id, request_id, request_hash, now_seconds);
    // A refusal from the recording step takes precedence over a commit error, so the caller sees
    // the first cause.
    if (auto committed = transaction->commit(); !committed) {
        if (!recorded) return std::unexpected(recorded.error());
        return fail("Unable to record signed request: " + committed.error());
    }
    // Returned only after the commit, so pruning done for a refused request still lasts.
    TRY(recorded);
    // An account switch noticed here refuses the request although its id is already spent; a retry
    // needs a new request id.
    TRY(require_unchanged_account_authority(db, authority));
    return VerifiedPeerRequest{view->device_id};
}

}  // namespace orvel
