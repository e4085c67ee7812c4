/*
 * Checks sync messages, cursors and event links before they are acted on, each stopping at its
 * first failure. The request check ties the captured account, the message header and the device
 * session together, and leaves the final word to the peer verifier. The hash check instead reads
 * the current account and the ledger, to see that an event follows the one stored before it.
 */
#include "ombrel/ledger/continuity_request_checks.h"

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/continuity_identifier.h"
#include "core/time.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/ledger/pushed_envelope_validation.h"

namespace orvel {

Status check_continuity_protocol_header(std::string_view protocol_id, std::int64_t version,
                                        std::string_view message_type, std::string_view expected_message_type) {
    if (protocol_id != kContinuitySyncProtocolId || version != 1) return fail("Unsupported continuity protocol version");
    if (message_type != expected_message_type)
        return fail(fmt::format("Expected continuity {} message", expected_message_type));
    return {};
}

Status validate_continuity_cursor(const ContinuityCursor& cursor) {
    TRY(validate_contract_identifier(cursor.stream_id, "cursor.streamId"));
    // A last sequence of 0 is allowed, and the opaque part must be 8 to 160 bytes long, both ends
    // included.
    if (cursor.last_sequence < 0 || cursor.opaque.size() < 8 || cursor.opaque.size() > 160)
        return fail("Continuity cursor is invalid");
    if (cursor.last_event_id) TRY(validate_contract_identifier(*cursor.last_event_id, "cursor.lastEventId"));
    // The clock part is checked only when present; its counter may be 0, but its wall time must
    // parse as RFC 3339.
    if (cursor.last_hlc) {
        TRY(validate_contract_identifier(cursor.last_hlc->node_id, "cursor.lastHlc.nodeId"));
        if (cursor.last_hlc->counter < 0 || !parse_rfc3339(cursor.last_hlc->wall_time))
            return fail("Continuity cursor HLC is invalid");
    }
    return {};
}

Status check_continuity_request_start(WorkspaceDatabase& db, const CapturedAccountAuthority& captured,
                                      const ContinuityMessageHeader& header, std::string_view expected_message_type,
                                      const TrustedDeviceSession& session, ContinuityPeerVerifier& verifier) {
    TRY(ensure_account_authority_unchanged(db, captured));
    // Only the form of the reference matters here, as the parsed result is dropped; the comparison
    // below works on the text.
    TRY(parse_account_authority_ref(header.account_ref));
    // The captured authority may be empty, so this must come before the next line dereferences it.
    if (!captured.authority) return fail(std::string(kAccountAuthoritySignInRequired));
    if (header.account_ref != captured.authority->active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    TRY(check_continuity_protocol_header(header.protocol_id, header.version, header.message_type,
                                         expected_message_type));
    TRY(validate_trusted_device_session(session));
    return verifier.authorize_trusted_session(session);
}

Status check_continuity_previous_hash(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope) {
    const auto authority = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");

    const auto sequence = envelope.stream_sequence;
    std::optional<std::string> prior;
    // For sequence 1 no row is looked up and `prior` stays empty, so such an event must carry no
    // previous hash.
    if (sequence > 1) {
        prior = TRY(db.query_optional(
            "SELECT content_hash FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 "
            "AND stream_sequence = ?3",
            [](const db::Statement& row) { return row.column_text(0); }, authority.active_account_ref,
            envelope.stream_id, sequence - 1));
        // Nothing below the event: the stream is empty, or this is its baseline
        // (adopted above 1), whose link points at history the desktop never held.
        if (!prior && TRY(db.query_scalar<std::int64_t>(
                          "SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND "
                          "stream_id = ?2 AND stream_sequence < ?3",
                          authority.active_account_ref, envelope.stream_id, sequence)) == 0)
            return {};
    }
    const auto& previous = envelope.integrity.previous_event_hash;
    // Both hashes must be present and equal, or both absent. Event 5 must name the hash of a
    // stored event 4. If 4 is missing but 3 is held, the early return above does not apply, and an
    // event 5 that names a previous hash is refused.
    const bool linked = previous ? (prior && *previous == *prior) : !prior;
    if (!linked) return fail("Continuity previousEventHash does not match the prior event in its stream");
    return {};
}

}  // namespace orvel
