/*
 * Maps error strings to HTTP statuses by their leading text, so the wording of an error prefix is
 * part of the protocol. Route steps pass their errors through qualify_route_error to get a code in
 * front, and the status is later read back from that same text.
 */
#include "ombrel/device_server/device_route_errors.h"

#include <initializer_list>

namespace orvel {
namespace device_route_errors {

bool begins_with_any(std::string_view message, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (message.starts_with(prefix)) return true;
    return false;
}

}  // namespace device_route_errors

using device_route_errors::begins_with_any;

// Tests run from top to bottom and the first match wins; renaming a prefix at the place where an
// error is made silently turns its answer into a 400.
std::uint16_t status_for_route_error(std::string_view m) {
    if (begins_with_any(m, {"unauthorized_", "invalid_request_signature", "invalid_event_signature", "invalid_pairing_proof"}))
        return 401;
    if (begins_with_any(m, {"revoked_", "forbidden_scope", "forbidden_node_scope", "local_owner_required"})) return 403;
    if (begins_with_any(m, {"pairing_replay", "request_replay", "idempotency_conflict"})) return 409;
    if (begins_with_any(m, {"expired_session", "pairing_code_expired"})) return 410;
    if (begins_with_any(m, {"unsupported_protocol", "invalid_sync_push", "invalid_sync_pull", "invalid_sync_ack", "invalid_node_"}))
        return 422;
    if (m.starts_with("rate_limit_node_key")) return 429;
    // Searched anywhere in the text, so "identity_repair_required: ..." and
    // "transport_repair_required: ..." both give 503. The prefix tests above still take
    // precedence.
    if (m.find("repair_required") != std::string_view::npos) return 503;
    if (m.starts_with("request_capacity")) return 503;
    if (m.starts_with("method_not_allowed")) return 405;
    if (m.starts_with("trusted_device_not_found")) return 404;
    return 400;
}

// With code "invalid_sync_push" and message "bad cursor" the result is "invalid_sync_push: bad
// cursor", which maps to 422. The listed prefixes include their colon, so a longer code that
// merely starts alike is not passed through.
std::string qualify_route_error(std::string_view code, std::string_view message) {
    if (begins_with_any(message, {"unauthorized_session:", "revoked_session:", "expired_session:", "forbidden_scope:",
                                  "invalid_request_signature:", "invalid_event_signature:", "request_replay:",
                                  "pairing_repair_required:"}))
        return std::string(message);
    if (message.starts_with("Continuity idempotency key")) return "idempotency_conflict: " + std::string(message);
    return std::string(code) + ": " + std::string(message);
}

std::string_view device_reason_phrase(std::uint16_t status) {
    switch (status) {
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

}  // namespace orvel
