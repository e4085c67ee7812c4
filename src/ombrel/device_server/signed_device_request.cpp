/*
 * Checks a paired device's signed request in two phases that share one SignedDeviceRequest.
 * Building it reads the headers, the clock window and the stored session with its scopes;
 * verifying it compares the session binding, checks the signature and sets the verified flag. The
 * guard then answers the ledger from that same request without reading the database itself. The
 * order is therefore build, verify, then the guard's push check, which refuses as long as the flag
 * is unset.
 */
#include "ombrel/device_server/signed_device_request.h"

#include <algorithm>

#include "core/continuity_identifier.h"
#include "core/json.h"
#include "core/text.h"
#include "ombrel/pairing/pairing_proof.h"

namespace orvel {
namespace signed_device_request {

Result<std::string> read_required_signed_header(const RequestHeaders& headers, std::string_view name) {
    const auto found = headers.find(name);
    // A missing header and one holding only whitespace are treated alike; both end in the same
    // "missing" refusal.
    const auto value = found == headers.end() ? std::string_view() : trim_unicode_whitespace(found->second);
    if (value.empty()) return fail("invalid_request_signature: missing " + std::string(name));
    return std::string(value);
}

Result<std::vector<std::string>> read_scope_list(std::string_view text, std::string_view refusal) {
    auto value = parse_json_strict(text);
    // One element that is not a string spoils the whole list: ["a", 1] is refused, not read as "a"
    // alone. An empty array is valid and grants nothing.
    if (!value || !value->is_array()) return fail(std::string(refusal));
    std::vector<std::string> scopes;
    for (const auto& scope : *value) {
        if (!scope.is_string()) return fail(std::string(refusal));
        scopes.push_back(scope.get<std::string>());
    }
    return scopes;
}

// A session lives to the nanosecond its expiry names.
Result<std::chrono::system_clock::time_point> read_session_expiry(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(TRY(parse_rfc3339_nanos(text)));
}

bool grants(const std::vector<std::string>& scopes, const std::string& scope) {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// True when the request id was accepted before for the same logical request
// and this copy's signature verifies; false when the id is new or names another
// request, which the ordinary verification then refuses or records.
Result<bool> verify_same_request_again(WorkspaceDatabase& db, const SignedDeviceRequest& request,
                                       const RequestHeaders& headers, std::string_view method, std::string_view path,
                                       const nlohmann::json& body, const AccountAuthority& authority) {
    const auto stored =
        TRY(read_signed_request_hash(db, authority.active_account_ref, request.session_id, request.request_id));
    if (!stored) return false;
    // An absent header stays nullopt while a blank one becomes an empty string, so the hash and
    // the signed material are given two different inputs.
    std::optional<std::string> idempotency_key;
    if (const auto found = headers.find("idempotency-key"); found != headers.end())
        idempotency_key = std::string(trim_unicode_whitespace(found->second));
    // The request time is not among these inputs, but it is part of the material below. A resend
    // with a new timestamp can thus match the stored hash, yet needs a signature made over that
    // new timestamp.
    const auto hash = TRY(compute_signed_request_hash(method, path, request.session_id, request.key_id,
                                                      request.request_id, idempotency_key, body));
    if (hash != *stored) return false;
    if (!body.is_object() || !body.contains("accountRef") || !body["accountRef"].is_string())
        return fail(kAccountAuthorityRequestAccountRefRequired);
    // When this function returns true, verify_signed_peer_request is not run, so the account named
    // in the body and the one in the header are both checked here.
    TRY(check_request_account_ref(authority, body["accountRef"].get<std::string>()));
    TRY(check_request_account_ref(authority, TRY(read_required_signed_header(headers, "x-vaskerune-account-ref"))));
    const auto material = TRY(build_signed_request_material(method, path, request.session_id, request.key_id,
                                                            request.request_id, request.requested_at,
                                                            idempotency_key, body));
    // The key comes from the stored session, not from the request; check_session_binding has
    // already matched the binding's key id against it.
    const OmbrelPublicKey key{request.session.public_key_algorithm, request.session.public_key_id,
                              request.session.public_key_value, request.session.public_key_thumbprint};
    if (!verify_pairing_proof_signature(key, material, request.signature))
        return fail("invalid_request_signature: trusted-device request verification failed");
    return true;
}

}  // namespace signed_device_request

Result<SignedDeviceRequest> build_signed_device_request(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                        const RequestHeaders& headers, std::string_view body_request_id,
                                                        std::vector<std::string> required_scopes, const Clock& clock) {
    using signed_device_request::read_required_signed_header;
    SignedDeviceRequest request;
    // The first missing header ends the build, so the order of these reads decides which name the
    // refusal carries.
    request.session_id = TRY(read_required_signed_header(headers, "x-vaskerune-session-id"));
    request.key_id = TRY(read_required_signed_header(headers, "x-vaskerune-key-id"));
    request.request_id = TRY(read_required_signed_header(headers, "x-vaskerune-request-id"));
    request.requested_at = TRY(read_required_signed_header(headers, "x-vaskerune-requested-at"));
    request.signature = TRY(read_required_signed_header(headers, "x-vaskerune-signature"));
    // The identifiers are checked for form before the session id is used in a database lookup.
    if (!is_continuity_identifier(request.session_id) || !is_continuity_identifier(request.key_id) ||
        !is_continuity_identifier(request.request_id))
        return fail("invalid_request_signature: signed request identifiers are invalid");
    // The header id is the one looked up for resends, so it must be the id the body names;
    // otherwise one request would go by two ids.
    if (request.request_id != body_request_id)
        return fail("invalid_request_signature: signed request id does not match the body");
    const auto requested = parse_rfc3339(request.requested_at);
    if (!requested) return fail("invalid_request_signature: requested timestamp is invalid");
    // Whole seconds toward zero: 300.9 s either way is inside the window, 301 s is not.
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *requested).count();
    // A negative skew means that the device's clock runs ahead of this one; it gets the same
    // allowance as a late request.
    if (skew > 300 || skew < -300)
        return fail("invalid_request_signature: request timestamp is outside the allowed window");
    // Confirms the authority against the database before its account reference selects the
    // session.
    TRY(require_unchanged_account_authority(db, authority));
    auto session = read_device_session_binding(db, authority.active_account_ref, request.session_id);
    // Two different outcomes: a failed read is reported as an error of this desktop's store, an
    // empty result as a session that does not exist.
    if (!session) return fail("continuity_auth_error: unable to read trusted session");
    if (!*session) return fail("unauthorized_session: device-bound session was not found");
    request.session = std::move(**session);
    // These lists come from the stored session, not from the request, so an unreadable one asks
    // for a pairing repair instead of blaming the signature.
    request.device_scopes = TRY(signed_device_request::read_scope_list(
        request.session.device_scopes_json, "pairing_repair_required: trusted-device scopes are invalid"));
    request.session_scopes = TRY(signed_device_request::read_scope_list(
        request.session.session_scopes_json, "pairing_repair_required: session scopes are invalid"));
    request.required_scopes = std::move(required_scopes);
    return request;
}

// The device id is taken from the stored session, the session and key ids from the headers. In
// check_session_binding it is therefore the key comparison that sets a value sent by the phone
// against the stored ones.
TrustedDeviceSession session_binding_of(const SignedDeviceRequest& request) {
    return TrustedDeviceSession{request.session.device_id, request.session_id, request.key_id, request.signature};
}

// Works on the session loaded when the request was built; only the clock is read anew, so a later
// call can refuse what an earlier one passed. The order of the tests decides the refusal: a
// session both revoked and expired is reported as revoked.
Status check_session_binding(const SignedDeviceRequest& request, const TrustedDeviceSession& binding, const Clock& clock) {
    const auto& session = request.session;
    if (binding.trusted_device_id != session.device_id || binding.session_id != request.session_id)
        return fail("unauthorized_session: session identity binding failed");
    if (session.device_state != "trusted" || session.device_revoked_at || session.session_revoked_at)
        return fail("revoked_session: trusted device or session has been revoked");
    const auto expires = signed_device_request::read_session_expiry(session.session_expires_at);
    if (!expires) return fail("pairing_repair_required: session expiry is invalid");
    // The expiry instant itself is already too late, since now must be strictly earlier.
    if (!(clock.now() < *expires)) return fail("expired_session: device-bound session has expired");
    // The binding's key id must equal both stored ids: with "k1" in the binding, "k1" as public
    // key id and "k2" as the session's binding key, the request is refused.
    if ((session.public_key_algorithm != "ES256" && session.public_key_algorithm != "Ed25519") ||
        binding.device_binding_key_id != session.public_key_id ||
        binding.device_binding_key_id != session.device_binding_key_id)
        return fail("invalid_request_signature: session key binding mismatch");
    // A scope must stand in both lists. If the device holds a and b but the session only a, a
    // request needing b is refused. With no required scopes the loop passes.
    for (const auto& scope : request.required_scopes)
        if (!signed_device_request::grants(request.device_scopes, scope) ||
            !signed_device_request::grants(request.session_scopes, scope))
            return fail("forbidden_scope: session does not grant the required continuity scope");
    return {};
}

Status verify_signed_device_request(WorkspaceDatabase& db, SignedDeviceRequest& request,
                                    const TrustedDeviceSession& binding, const RequestHeaders& headers,
                                    std::string_view method, std::string_view path, const nlohmann::json& body,
                                    const AccountAuthority& authority, const Clock& clock, ResendRule resend) {
    // Comes before the resend shortcut, so that a repeated request is not answered for a session
    // revoked or expired by its own record.
    TRY(check_session_binding(request, binding, clock));
    // Under ResendRule::refused the second operand is not evaluated, and a repeat goes to the
    // ordinary verification.
    if (resend == ResendRule::same_request_answered_again &&
        TRY(signed_device_request::verify_same_request_again(db, request, headers, method, path, body, authority))) {
        request.verified = true;
        return {};
    }
    const auto verified =
        TRY(verify_signed_peer_request(db, headers, method, path, body, request.required_scopes, authority, clock));
    // The device that verification found must be the binding's own before the flag is set; a
    // refusal here leaves it false.
    if (verified.device_id != binding.trusted_device_id)
        return fail("unauthorized_session: signed request device binding failed");
    request.verified = true;
    return {};
}

// Keeps references to the request and the clock, so both must outlive the guard, and a flag set
// after construction is still seen. The event key is taken from the session at construction, so
// the request must have been built by then.
ContinuitySessionGuard::ContinuitySessionGuard(const SignedDeviceRequest& request, const Clock& clock)
    : request_(request),
      clock_(clock),
      events_(OmbrelPublicKey{request.session.public_key_algorithm, request.session.public_key_id,
                              request.session.public_key_value, request.session.public_key_thumbprint}) {}

Status ContinuitySessionGuard::authorize_trusted_session(const TrustedDeviceSession& session) {
    // Runs again with the current time: a session that expires between verification and this call
    // is refused.
    return check_session_binding(request_, session, clock_);
}

// The canonical push text plays no part; the answer rests on the binding and on the flag that
// verify_signed_device_request set.
Status ContinuitySessionGuard::verify_signed_push_request(const TrustedDeviceSession& session, std::string_view) {
    TRY(check_session_binding(request_, session, clock_));
    // Only the route's own signed-request check establishes the device binding.
    if (!request_.verified) return fail("unauthorized_session: signed request device binding failed");
    return {};
}

Status ContinuitySessionGuard::verify_event_signature(const TrustedDeviceSession& session,
                                                      const ContinuityEventEnvelope& envelope,
                                                      std::string_view signing_payload) {
    // Each event is checked on its own with the key given at construction; neither the verified
    // flag nor the expiry is consulted here.
    return events_.verify_event_signature(session, envelope, signing_payload);
}

}  // namespace orvel
