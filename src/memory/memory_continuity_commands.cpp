/*
 * Signs memory continuity events and lists, by rowid position, the stored ones a caller has yet to
 * handle. A caller can read a window, read the event at a pending position and hand it over for
 * signing, or name an event id and have lookup and signing done in one call. Both routes meet in
 * sign_memory_continuity_event. The session variants then check the envelope against the stream
 * positions recorded in MemoryCommandState before they return it.
 */
#include "memory/memory_continuity_commands.h"

#include <fmt/format.h>

#include "memory/store/memory_row_readers.h"

namespace orvel {

namespace memory_continuity_commands {

// The condition read_memory_continuity_event_json reads under, word for word.
constexpr std::string_view kAcceptedStandardEvents =
    "FROM memory_events e JOIN memory_event_candidates c ON c.event_id = e.event_id AND c.content_hash = "
    "e.content_hash WHERE c.disposition = 'accepted' AND c.field_classification = 'standard'";

// One message covers an unknown event and one whose candidate is not accepted or not standard, so
// the caller cannot tell the two apart.
constexpr std::string_view kUnavailable = "memory continuity event is unavailable or blocked by sync policy";

}  // namespace memory_continuity_commands

Result<MemoryContinuityEnvelope> sign_memory_continuity_event(const MemoryContinuityEvent& event,
                                                              const MemoryContinuitySigningContext& context,
                                                              std::string_view active_account_ref,
                                                              std::string_view key_id,
                                                              const ed25519::PrivateKey& signing_key) {
    // This check comes first: when it fails, TRY returns here and the event is neither prepared
    // nor signed.
    TRY(verify_memory_continuity_signing_context(context, active_account_ref, event.source_device_id));
    const auto prepared = TRY(prepare_memory_continuity_event(event, context));
    return sign_memory_continuity_envelope(prepared, key_id, signing_key);
}

Result<MemoryContinuityEnvelope> sign_stored_memory_continuity_event(db::Connection& memory_db, std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view active_account_ref,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key) {
    using namespace memory_continuity_commands;
    // The join also compares content_hash, so an accepted candidate of the same event with another
    // content does not make the event readable.
    const auto found = TRY(memory_db.query_optional(
        "SELECT e.continuity_json " + std::string(kAcceptedStandardEvents) + " AND e.event_id = ?1",
        read_memory_continuity_event_row, event_id));
    if (!found) return fail(std::string(kUnavailable));
    return sign_memory_continuity_event(*found, context, active_account_ref, key_id, signing_key);
}

// The newest rowid is read first and then bounds the pending query, so an event stored between the
// two queries waits for the next window. With after_position 5 and rows 6, 7 and 8, of which 7 is
// restricted, newest_position is 8 and the pending positions are 6 and 8.
Result<MemoryContinuityWindow> read_memory_continuity_window(db::Connection& memory_db, std::int64_t after_position) {
    using namespace memory_continuity_commands;
    MemoryContinuityWindow window;
    const auto newest = TRY(memory_db.query_optional(
        "SELECT rowid, event_id FROM memory_events ORDER BY rowid DESC LIMIT 1",
        [](const db::Statement& row) { return std::pair{row.column_int64(0), row.column_text(1)}; }));
    if (!newest) return window;
    window.newest_position = newest->first;
    window.newest_event_id = newest->second;
    // The newest position and id are already set here, so a caller that is up to date still learns
    // both.
    if (newest->first <= after_position) return window;
    // The order is by created_at, not by rowid: if row 7 was created before row 6, the result is
    // 7, 6. A caller that stops after 7 and asks again from 7 would miss 6.
    window.pending_positions = TRY(memory_db.query_all(
        "SELECT e.rowid " + std::string(kAcceptedStandardEvents) +
            " AND e.rowid > ?1 AND e.rowid <= ?2 ORDER BY e.created_at ASC, e.event_id ASC",
        [](const db::Statement& row) { return row.column_int64(0); }, after_position, newest->first));
    return window;
}

// Looks among events of any kind, as newest_event_id does, without the accepted and standard
// condition.
Result<std::optional<std::string>> read_memory_event_id_at(db::Connection& memory_db, std::int64_t position) {
    return memory_db.query_optional("SELECT event_id FROM memory_events WHERE rowid = ?1",
                                    [](const db::Statement& row) { return row.column_text(0); }, position);
}

Result<MemoryContinuityEvent> read_memory_continuity_event_at(db::Connection& memory_db, std::int64_t position) {
    using namespace memory_continuity_commands;
    // The condition is applied again, so a position whose event no longer meets it fails instead
    // of being returned.
    const auto found = TRY(memory_db.query_optional(
        "SELECT e.continuity_json " + std::string(kAcceptedStandardEvents) + " AND e.rowid = ?1",
        read_memory_continuity_event_row, position));
    if (!found) return fail(std::string(kUnavailable));
    return std::move(*found);
}

namespace {

// One content per stream position: a position this process signed before is never
// signed again for other content.
Result<MemoryContinuityEnvelope> keep_signed_stream_position(MemoryCommandState& state,
                                                             MemoryContinuityEnvelope envelope) {
    const auto position = std::make_pair(envelope.content.stream_id, envelope.content.stream_sequence);
    // The previous hash is part of the comparison, so the same content linked to another
    // predecessor counts as other content. Without a predecessor, hash "abc" gives "abc|".
    const auto signed_content = fmt::format("{}|{}", envelope.integrity.content_hash,
                                            envelope.integrity.previous_event_hash.value_or(""));
    // emplace leaves an existing entry as it is, so the first content stays on record and signing
    // that content again succeeds.
    const auto [entry, inserted] = state.signed_stream_positions.emplace(position, signed_content);
    if (!inserted && entry->second != signed_content)
        return fail(fmt::format("memory continuity streamSequence {} of {} was already signed for other content",
                                position.second, position.first));
    return envelope;
}

}  // namespace

Result<MemoryContinuityEnvelope> sign_memory_record_continuity_event(MemoryCommandState& state,
                                                                     ActiveMemorySession& session,
                                                                     std::string_view event_id,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key) {
    // Signing runs before the position is recorded, so a failed attempt does not claim the
    // position.
    return keep_signed_stream_position(state, TRY(sign_stored_memory_continuity_event(
                                                  session.store, event_id, context, session.account_ref, key_id,
                                                  signing_key)));
}

Result<MemoryContinuityEnvelope> sign_memory_record_continuity_event(MemoryCommandState& state,
                                                                     ActiveMemorySession& session,
                                                                     const MemoryContinuityEvent& event,
                                                                     const MemoryContinuitySigningContext& context,
                                                                     std::string_view key_id,
                                                                     const ed25519::PrivateKey& signing_key) {
    return keep_signed_stream_position(
        state, TRY(sign_memory_continuity_event(event, context, session.account_ref, key_id, signing_key)));
}

Result<MemoryContinuityEnvelope> sign_memory_continuity_event_in_session(
    MemoryCommandState& state, std::string_view event_id, const MemoryContinuitySigningContext& context,
    std::string_view key_id, const ed25519::PrivateKey& signing_key) {
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        return sign_memory_record_continuity_event(state, session, event_id, context, key_id, signing_key);
    });
}

}  // namespace orvel
