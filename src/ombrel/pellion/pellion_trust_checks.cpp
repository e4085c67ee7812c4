/*
 * Decides whether a phone may act on the desktop's data, in three separate checks. One turns an
 * authenticated peer into a trusted session read from the database, one limits which events a peer
 * may author, and one resolves a conversation to its desktop session. The last takes the session
 * produced by the first, so that must run before it.
 */
#include "ombrel/pellion/pellion_trust_checks.h"

#include <chrono>

namespace orvel {

Result<TrustedPellionSession> require_trusted_pellion_session(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                              const VerifiedPeerSession& verified,
                                                              const Clock& clock) {
    // Drops the part below a millisecond. An instant of 12:00:00.0007 becomes 12:00:00.000, so an
    // expiry of 12:00:00.001 is still current and one of 12:00:00.000 is not.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(clock.now());
    struct Row {
        TrustedPellionSession session;
        std::string state;
        bool is_device_revoked = false;
        bool is_session_revoked = false;
        std::string expires_at;
    };
    // The join needs session and device to share both account and trust id, so a session without
    // its device row counts as not found.
    auto row = db.query_optional(
        "SELECT s.session_id, s.trust_id, td.trust_revision, td.device_id, td.state, td.revoked_at, s.revoked_at, "
        "s.expires_at, s.issued_at FROM ombrel_device_sessions s JOIN ombrel_trusted_devices td "
        "ON td.owner_account_ref=s.owner_account_ref AND td.trust_id=s.trust_id "
        "WHERE s.owner_account_ref=?1 AND s.session_id=?2",
        [](const db::Statement& r) {
            // Columns are picked in the order of the struct's members, not of the SELECT: 3 is the
            // device id, 8 the issue time and 2 the trust revision. Any non-null revoked_at counts
            // as revoked, whatever time it holds.
            return Row{TrustedPellionSession{r.column_text(0), r.column_text(1), r.column_text(3), r.column_text(8),
                                             r.column_int64(2)},
                       r.column_text(4), !r.is_null(5), !r.is_null(6), r.column_text(7)};
        },
        authority.active_account_ref, verified.session_id);
    if (!row) return fail("Unable to read Pellion trusted session: " + row.error());
    // The outer result reports a failed query; the inner optional is empty when no row matched.
    if (!*row) return fail("Pellion continuity trusted session was not found");
    // Read before the revocation: a session whose expiry cannot be read is never current.
    const auto expires = parse_rfc3339((*row)->expires_at);
    if (!expires) return fail("Pellion continuity trusted session expiry is invalid");
    // Instants, not texts: an offset or a fraction must not move the expiry.
    if ((*row)->state != "trusted" || (*row)->is_device_revoked || (*row)->is_session_revoked || !(*expires > now))
        return fail("Pellion continuity requires a current trusted device session");
    // The lookup used only the session id, so the authenticated device still has to match the one
    // the trust row names.
    if ((*row)->session.device_id != verified.device_id)
        return fail("Pellion continuity trusted session device does not match authentication");
    return std::move((*row)->session);
}

// Events of other domains pass without being judged here. Within this domain only the listed types
// are allowed, so a new type is refused until it is added.
Status authorize_peer_pellion_event(const ContinuityEventEnvelope& envelope) {
    if (envelope.payload.domain != "pellion") return {};
    constexpr std::string_view desktop_owned =
        "Continuity peer push cannot author ORVEL-owned Pellion receipts or lifecycle status";
    if (envelope.origin.product != "ombrel") return fail(desktop_owned);
    const auto& type = envelope.payload.event_type;
    if (type == "pellion.turn.requested" || type == "pellion.thread.tombstoned" ||
        type == "pellion.activation.requested")
        return {};
    if (type == "pellion.thread.upserted") {
        // Only the desktop's bind command chooses the session, whatever the phone sends.
        const auto& data = envelope.payload.data;
        // The key's presence alone is refused, even with a null value.
        if (data.is_object() && data.contains("orvelSession"))
            return fail("Continuity Ombrel thread upsert cannot select an ORVEL session");
        return {};
    }
    return fail(desktop_owned);
}

Result<std::string> require_current_pellion_thread_binding(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                           const TrustedPellionSession& session,
                                                           std::string_view conversation_id) {
    struct Row {
        std::optional<std::string> orvel_session_id;
        std::int64_t archived = 0;
        std::optional<std::string> trusted_session_id, trust_id;
        std::optional<std::int64_t> trust_revision;
        std::int64_t account_generation = 0;
    };
    const auto row = TRY(db.query_optional(
        "SELECT orvel_session_id, archived, trusted_session_id, trust_id, trust_revision, account_generation "
        "FROM pellion_thread_bindings WHERE owner_account_ref=?1 AND conversation_id=?2",
        [](const db::Statement& r) {
            return Row{r.column_optional_text(0), r.column_int64(1), r.column_optional_text(2),
                       r.column_optional_text(3), r.column_optional_int64(4), r.column_int64(5)};
        },
        authority.active_account_ref, conversation_id));
    if (!row) return fail("Pellion request is missing a current thread binding");
    // A NULL column never equals a session value, so a row without trust details is stale. A
    // binding written at trust revision 3 stops matching once the session reads 4, and a new
    // session id has the same effect, until a newer upsert rewrites those columns.
    const bool is_current = row->archived == 0 && row->trusted_session_id == session.session_id &&
                            row->trust_id == session.trust_id && row->trust_revision == session.trust_revision &&
                            row->account_generation == authority.authority_revision;
    if (!is_current) return fail("Pellion thread binding is stale for the current account or trust");
    // A thread first stored by a phone upsert has no session, so its requests fail here until the
    // desktop binds one.
    if (!row->orvel_session_id) return fail("Pellion thread binding has no ORVEL-owned session");
    return *row->orvel_session_id;
}

}  // namespace orvel
