/*
 * Turns local changes into hashed and signed events of one stream and appends them to the ledger
 * in batches, each in its own immediate transaction. The entry point reads the account, identity
 * and signing key once and lends them to every batch through BatchScope. A batch reads the stream
 * head, chains its events onto it, projects them where asked and commits only if the account
 * authority is unchanged. Since batches commit one by one, a failure in a later one leaves the
 * earlier ones in the ledger.
 */
#include "ombrel/ledger/local_continuity_append.h"

#include <algorithm>

#include "account/account_authority.h"
#include "core/database.h"
#include "core/json.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/projection/continuity_projection_gate.h"

namespace orvel {

namespace local_continuity_append {

// Compares what the caller supplied and leaves out what appending adds, such as sequence, hashes
// and signature. The logical clock isn't compared either, so a change that differs only there
// counts as the same.
bool holds_same_content(const ContinuityEventEnvelope& stored, const LocalContinuityChange& change) {
    return stored.entity_id == change.entity_id && stored.revision == change.revision &&
           stored.tombstone == change.tombstone && stored.occurred_at == change.occurred_at &&
           stored.correlation_id == change.correlation_id && stored.causation_id == change.causation_id &&
           stored.payload == ContinuityDomainEvent{change.domain, change.event_type, change.entity_id, change.data};
}

// Holds references to locals of append_local_continuity_events, so it must not outlive that call.
struct BatchScope {
    const AccountAuthority& authority;
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& signing_key;
    const ContinuityProjection& projection;
};

// The changes handled: all of them, or fewer where the batch ended sooner
// (should_end_continuity_batch); `before` of the call's changes came before them.
Result<std::size_t> append_batch(WorkspaceDatabase& db, LocalContinuityAppendKeys keys, std::string_view stream_id,
                                 std::span<const LocalContinuityChange> changes, std::size_t before,
                                 const LocalContinuityAppendOptions& options, const BatchScope& scope,
                                 const Clock& clock, std::vector<ContinuityEventEnvelope>& appended) {
    const auto& [authority, identity, signing_key, projection] = scope;
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail(options.begin_error_prefix + transaction.error());
    mark_continuity_batch_holding();
    // Read inside the transaction, so no other writer can add to the stream between this read and
    // the inserts that build on it.
    auto head = TRY(read_continuity_stream_head(db, authority.active_account_ref, stream_id));
    std::size_t handled = 0;
    for (const auto& change : changes) {
        // The first change is handled whatever the answer, so each non-empty batch moves forward
        // and the caller's loop ends.
        if (handled > 0 && should_end_continuity_batch()) break;
        ++handled;
        // Only the presence of the id matters here; the content isn't compared. A skipped change
        // still counts as handled but takes no sequence number: with the head at 7 and the second
        // of three changes held, the others get 8 and 9.
        if (options.skip_held_event_ids && TRY(read_continuity_event_content_hash(db, change.event_id))) continue;
        if (options.deterministic_identity_error) {
            // With identities that follow from the content, a stored id must carry the same
            // content. A repeat is then skipped, and a difference fails the batch.
            const auto stored = TRY(read_continuity_ledger_envelope(db, keys.data_keys, change.event_id));
            if (stored) {
                if (!holds_same_content(*stored, change)) return fail(*options.deterministic_identity_error);
                continue;
            }
        }

        // Content hash and signature value start out empty and are filled in below, hash first.
        // The integrity part also carries the head's hash, which links the event to its
        // predecessor.
        ContinuityEventEnvelope envelope{
            .event_id = change.event_id,
            .stream_id = std::string(stream_id),
            .stream_sequence = head.sequence + 1,
            .hlc = ContinuityHlc{change.hlc_wall_time.value_or(change.occurred_at), change.hlc_counter,
                                 identity.device_id},
            .occurred_at = change.occurred_at,
            .entity_id = change.entity_id,
            .revision = change.revision,
            .tombstone = change.tombstone,
            .origin = ContinuityOrigin{authority.active_account_ref, "orvel", identity.device_id, identity.runtime_id},
            .correlation_id = change.correlation_id,
            .causation_id = change.causation_id,
            .payload = ContinuityDomainEvent{change.domain, change.event_type, change.entity_id, change.data},
            .integrity = ContinuityIntegrity{"sha256", "", head.content_hash},
            .signature = ContinuitySignatureMetadata{"Ed25519", identity.public_key.key_id, ""},
        };
        envelope.integrity.content_hash = TRY(compute_continuity_event_content_hash(envelope));
        // Checked before signing and storing, so a change that doesn't reproduce the hash its
        // caller expects never reaches the ledger.
        if (change.expected_content_hash && *change.expected_content_hash != envelope.integrity.content_hash)
            return fail(options.content_hash_mismatch_error);
        // Built only now because the envelope must already hold its content hash.
        const auto signing_payload = TRY(build_continuity_event_signing_payload(envelope));
        const auto signature = TRY(sign_canonical_json_ed25519(TRY(parse_json_strict(signing_payload)), signing_key,
                                                               identity.public_key.key_id));
        envelope.signature.value = signature["value"].get<std::string>();

        const auto now = change.received_at.value_or(now_rfc3339_utc(clock));
        TRY(insert_continuity_ledger_event(db, keys.data_keys, envelope, now));
        if (options.is_projected) {
            // A conflict reported by the projection is recorded and the event stays appended; only
            // an error from the projection stops the batch.
            if (const auto conflict = TRY(projection(db, envelope)))
                TRY(upsert_continuity_conflict(db, keys.data_keys, *conflict, now));
        }
        if (options.after_append) TRY(options.after_append(db, envelope));
        // Moves the head in memory, so the next change follows this event without another read.
        head = ContinuityStreamHead{envelope.stream_sequence, envelope.integrity.content_hash};
        appended.push_back(std::move(envelope));
    }
    // Gets the running total over all batches, skipped changes included: if 40 were handled before
    // and this batch handled 25, it is told 65. It runs inside the transaction, so what it writes
    // through db commits together with the events.
    if (options.before_commit) TRY(options.before_commit(db, before + handled));
    TRY(require_unchanged_account_authority(db, authority));
    if (auto committed = transaction->commit(); !committed) {
        // A COMMIT that failed may leave the transaction open: end it here.
        (void)transaction->rollback();
        return fail(options.commit_error_prefix + committed.error());
    }
    return handled;
}

}  // namespace local_continuity_append

Result<ContinuityStreamHead> read_continuity_stream_head(WorkspaceDatabase& db, std::string_view account_ref,
                                                         std::string_view stream_id) {
    ContinuityStreamHead head;
    head.sequence = TRY(read_last_continuity_stream_sequence(db, stream_id));
    // Sequence 0 means an empty stream: the hash stays unset and the first event gets sequence 1.
    if (head.sequence > 0)
        head.content_hash = TRY(db.query_optional(
            "SELECT content_hash FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 "
            "AND stream_sequence = ?3",
            [](const db::Statement& row) { return row.column_text(0); }, account_ref, stream_id, head.sequence));
    return head;
}

Result<std::vector<ContinuityEventEnvelope>> append_local_continuity_events(
    WorkspaceDatabase& db, LocalContinuityAppendKeys keys, std::string_view stream_id,
    std::span<const LocalContinuityChange> changes, const LocalContinuityAppendOptions& options, const Clock& clock) {
    // Declared first and kept until return, so it spans all batches and the pauses between them.
    InstallationSigningKeyHold held_key;
    const auto authority = TRY(require_account_authority(db));
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    const auto signing_key = TRY(with_installation_signing_key(identity, keys.signing_keys));
    const ContinuityProjection projection =
        options.projection ? *options.projection
                           : ContinuityProjection([&data_keys = keys.data_keys](WorkspaceDatabase& connection,
                                                                                const ContinuityEventEnvelope& event) {
                                 return apply_continuity_event_projection(connection, data_keys, event);
                             });

    const local_continuity_append::BatchScope scope{authority, identity, signing_key, projection};
    std::vector<ContinuityEventEnvelope> appended;
    // An empty run still opens its transaction and checks the authority.
    std::size_t begin = 0;
    do {
        // No pause before the first batch; later ones come after the previous transaction has
        // committed, so none is open while waiting.
        if (begin > 0) TRY(pause_between_continuity_batches());
        const auto batch = changes.subspan(begin, std::min(kLocalContinuityBatchSize, changes.size() - begin));
        // Advances by what was handled, not by the batch size, so changes left over from a batch
        // that ended early open the next one.
        begin += TRY(
            local_continuity_append::append_batch(db, keys, stream_id, batch, begin, options, scope, clock, appended));
    } while (begin < changes.size());
    return appended;
}

}  // namespace orvel
