/*
 * Applies a phone's thread upsert or tombstone to the account's binding row, using the envelope
 * revision for order and a hash of the payload to recognise replays. Both kinds first pass the
 * same identity and revision checks; an upsert then inserts or refreshes the row, and a tombstone
 * archives an existing one. The trust and account values written here are those
 * require_current_pellion_thread_binding later compares with the live session.
 */
#include "ombrel/pellion/pellion_thread_binding_projection.h"

#include "core/canonical_json.h"
#include "ombrel/pellion/pellion_contract.h"

namespace orvel {

// Hashing the canonical text makes the result independent of how the sender ordered the keys. The
// event id and revision lie outside payload.data and do not affect it.
Result<std::string> pellion_payload_content_hash(const ContinuityEventEnvelope& envelope) {
    return canonical_json_sha256_hex(envelope.payload.data);
}

Result<std::optional<PellionThreadBindingRevision>> read_pellion_thread_binding_revision(
    WorkspaceDatabase& db, std::string_view account_ref, std::string_view binding_id) {
    return db.query_optional(
        "SELECT revision, source_content_hash FROM pellion_thread_bindings WHERE owner_account_ref=?1 AND "
        "binding_id=?2",
        [](const db::Statement& row) {
            return PellionThreadBindingRevision{row.column_int64(0), row.column_optional_text(1)};
        },
        account_ref, binding_id);
}

// Matches the conversation as well as the binding id, so a row with the right id but another
// conversation counts as absent.
Result<bool> pellion_thread_binding_exists(WorkspaceDatabase& db, std::string_view account_ref,
                                           std::string_view binding_id, std::string_view conversation_id) {
    const auto found = TRY(db.query_optional(
        "SELECT 1 FROM pellion_thread_bindings WHERE owner_account_ref=?1 AND binding_id=?2 AND conversation_id=?3",
        [](const db::Statement&) { return true; }, account_ref, binding_id, conversation_id));
    return found.has_value();
}

Status project_pellion_thread_binding(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope,
                                      const AccountAuthority& authority, const TrustedPellionSession& session,
                                      bool is_tombstone, const Clock& clock) {
    const auto& data = envelope.payload.data;
    const auto& account = authority.active_account_ref;
    const auto binding_id = TRY(read_pellion_required_string(data, "bindingId"));
    const auto conversation_id = TRY(read_pellion_required_string(data, "conversationId"));
    // The id is derived again from the account and conversation, so a payload cannot pair one
    // conversation with the binding id of another.
    if (binding_id != derive_pellion_thread_binding_id(account, conversation_id))
        return fail("Pellion thread bindingId is not canonical for this account and conversation");
    const auto now = now_rfc3339_utc(clock);
    const auto hash = TRY(pellion_payload_content_hash(envelope));

    if (const auto stored = TRY(read_pellion_thread_binding_revision(db, account, binding_id))) {
        // With revision 5 and a hash stored, revision 5 with the same hash succeeds without a
        // write, revision 5 with another hash fails, revision 4 is ignored below, and revision 6
        // goes on to be written. A row without a hash has no phone content to compare, so an equal
        // revision is written too.
        if (stored->revision == envelope.revision && stored->source_content_hash) {
            if (*stored->source_content_hash == hash) return {};
            return fail(is_tombstone ? "Pellion thread tombstone changed content at the same revision"
                                     : "Pellion thread replay changed content at the same revision");
        }
        // A late, older event is reported as success, since the row already reflects something
        // newer.
        if (stored->revision > envelope.revision) return {};
    }

    // Title and origin are required for an upsert only; a tombstone may leave them out.
    if (!is_tombstone) {
        const auto title = TRY(read_pellion_required_string(data, "title"));
        const auto origin = TRY(read_pellion_required_string(data, "origin"));
        // The desktop side (session, runtime, bound time) is never taken from the
        // phone; its title and origin only while no desktop session holds the row.
        auto written = db.run(
            "INSERT INTO pellion_thread_bindings (owner_account_ref, binding_id, conversation_id, orvel_session_id, "
            "orvel_runtime_id, title, origin, bound_at, source_event_id, source_content_hash, source_device_id, "
            "trusted_session_id, trust_id, trust_revision, account_generation, revision, archived, updated_at) "
            "VALUES (?1, ?2, ?3, NULL, NULL, ?4, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, ?14) "
            "ON CONFLICT (owner_account_ref, binding_id) DO UPDATE SET "
            "conversation_id=excluded.conversation_id, "
            "title=CASE WHEN pellion_thread_bindings.orvel_session_id IS NULL THEN excluded.title "
            "ELSE pellion_thread_bindings.title END, "
            "origin=CASE WHEN pellion_thread_bindings.orvel_session_id IS NULL THEN excluded.origin "
            "ELSE pellion_thread_bindings.origin END, "
            "source_event_id=excluded.source_event_id, source_content_hash=excluded.source_content_hash, "
            "source_device_id=excluded.source_device_id, trusted_session_id=excluded.trusted_session_id, "
            "trust_id=excluded.trust_id, trust_revision=excluded.trust_revision, "
            "account_generation=excluded.account_generation, revision=excluded.revision, archived=0, "
            "updated_at=excluded.updated_at "
            "WHERE pellion_thread_bindings.source_content_hash IS NULL "
            "OR excluded.revision > pellion_thread_bindings.revision "
            "OR (excluded.revision = pellion_thread_bindings.revision "
            "AND excluded.source_event_id = pellion_thread_bindings.source_event_id "
            "AND excluded.source_content_hash = pellion_thread_bindings.source_content_hash)",
            account, binding_id, conversation_id, title, origin, envelope.event_id, hash, session.device_id,
            session.session_id, session.trust_id, session.trust_revision, authority.authority_revision,
            envelope.revision, now);
        if (!written) return fail("Unable to persist Pellion thread binding: " + written.error());
        return {};
    }

    // Only marks the row: the desktop session, title and origin stay stored beside archived=1. The
    // trust columns move to the session that sent the tombstone. The <= lets an equal revision
    // through for a row that has no content hash yet.
    auto archived = db.run(
        "UPDATE pellion_thread_bindings SET archived=1, source_event_id=?1, source_content_hash=?2, "
        "source_device_id=?3, trusted_session_id=?4, trust_id=?5, trust_revision=?6, account_generation=?7, "
        "revision=?8, updated_at=?9 WHERE owner_account_ref=?10 AND binding_id=?11 AND conversation_id=?12 "
        "AND revision <= ?8",
        envelope.event_id, hash, session.device_id, session.session_id, session.trust_id, session.trust_revision,
        authority.authority_revision, envelope.revision, now, account, binding_id, conversation_id);
    if (!archived) return fail("Unable to tombstone Pellion thread binding: " + archived.error());
    // An UPDATE that matches nothing is not an SQL error, so the missing row has to be looked for.
    // A tombstone for a thread this account never stored fails and creates no archived row.
    if (db.changes() == 0 && !TRY(pellion_thread_binding_exists(db, account, binding_id, conversation_id)))
        return fail("Pellion thread tombstone does not match a current binding");
    return {};
}

}  // namespace orvel
