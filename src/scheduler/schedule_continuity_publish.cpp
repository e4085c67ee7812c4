/*
 * A schedule change gets ids computed from the change itself, and if its item is already in the
 * outbox that item is returned. Otherwise an envelope is chained to the last event of the device's
 * stream, hashed and signed. It is then inserted into the ledger, projected and recorded in the
 * outbox, in that order. These writes are not undone here when a later one fails, so the caller's
 * transaction has to roll back on any error.
 */
#include "scheduler/schedule_continuity_publish.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/continuity_envelope.h"
#include "core/json.h"
#include "core/sha256.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/projection/continuity_projection_gate.h"

namespace orvel {

namespace {

// Keeps 24 hex characters, which are the first 96 bits of the hash.
std::string short_digest(std::string_view text) { return sha256_hex(text).substr(0, 24); }

// A tombstone goes out as disabled even when the stored schedule is enabled. The data has the
// title but no prompt.
nlohmann::json schedule_event_data(const StoredSchedule& schedule, bool tombstone) {
    nlohmann::json data = {{"enabled", schedule.enabled && !tombstone},
                           {"rrule", schedule.rrule},
                           {"scheduleId", schedule.schedule_id},
                           {"timeZone", schedule.time_zone},
                           {"title", schedule.title}};
    // Without a next run the key is left out, not sent as null.
    if (schedule.next_run_at) data["nextRunAt"] = *schedule.next_run_at;
    return data;
}

// An empty result inside a success means the stream has no event yet; a failed query is an error,
// so it cannot pass for the start of a chain.
Result<std::optional<std::string>> previous_event_hash(WorkspaceDatabase& db, std::string_view account,
                                                       std::string_view stream_id) {
    const auto hash = db.query_optional(
        "SELECT content_hash FROM ombrel_continuity_ledger WHERE owner_account_ref=?1 AND stream_id=?2 "
        "ORDER BY stream_sequence DESC LIMIT 1",
        [](const db::Statement& row) { return row.column_text(0); }, account, stream_id);
    if (!hash) return fail("Unable to read schedule continuity history.");
    return *hash;
}

}  // namespace

// No clock or random value goes in, which is what lets a repeated publish find its earlier event.
// The event id and the mutation key share one digest, and the other three ids are hashed from
// those two.
ScheduleEventIds derive_schedule_event_ids(std::string_view schedule_id, std::int64_t revision,
                                           std::string_view event_type) {
    const auto digest = short_digest(std::string(schedule_id) + ":" + std::to_string(revision) + ":" + std::string(event_type));
    ScheduleEventIds ids;
    ids.mutation_key = "schedule.mutation." + digest;
    ids.event_id = "event.orvel.schedule." + digest;
    ids.correlation_id = "correlation." + short_digest(ids.event_id);
    ids.causation_id = "cause." + short_digest(ids.mutation_key);
    ids.outbox_receipt_id = "receipt.outbox." + short_digest(ids.event_id);
    return ids;
}

// Depends on the device alone, so all schedules of one device share one sequence and one hash
// chain.
std::string schedule_stream_id(std::string_view device_id) { return "stream.orvel.schedules." + short_digest(device_id); }

Result<OmbrelMessagesOutboxItem> publish_schedule_continuity_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                                   const StoredSchedule& schedule,
                                                                   std::string_view event_type, bool tombstone,
                                                                   ScheduleEventSigner signer,
                                                                   const AccountAuthority& authority, const Clock& clock) {
    if (schedule.owner_account_id != authority.account_id) return fail("Schedule mutation belongs to another account.");
    const auto data = schedule_event_data(schedule, tombstone);
    const auto ids = derive_schedule_event_ids(schedule.schedule_id, schedule.revision, event_type);
    // The event id is fixed by the change, so only a change already in the
    // ledger can have its item in the outbox: the outbox is read only then.
    if (TRY(read_continuity_event_content_hash(db, ids.event_id))) {
        // The event is in the ledger, so its item is looked up by the mutation key, which is
        // derived from the same change as the event id.
        for (auto& item : TRY(read_message_outbox_items(db, data_keys, authority, std::nullopt)))
            if (item.idempotency_key == ids.mutation_key) return std::move(item);
    }
    // Leaves out the time, the sequence and the signature, so the same change gives the same
    // fingerprint whenever it is published. Canonical JSON keeps the order of keys from mattering.
    const nlohmann::json fingerprint_object = {
        {"data", data}, {"eventType", event_type}, {"revision", schedule.revision}, {"tombstone", tombstone}};
    const auto fingerprint = sha256_hex(TRY(canonical_json_text(fingerprint_object)));
    const auto& identity = signer.identity;
    const auto stream_id = schedule_stream_id(identity.device_id);
    // One reading of the clock serves the envelope, the ledger and the outbox, so their times
    // agree.
    const auto occurred_at = now_rfc3339_utc(clock);
    // If the last event has number 7, this one gets 8 and carries the hash of 7. Both reads must
    // share a transaction with the insert below, or two publishers could take the same number.
    const auto sequence = TRY(read_last_continuity_stream_sequence(db, stream_id));
    const auto previous = TRY(previous_event_hash(db, authority.active_account_ref, stream_id));

    // The content hash and the signature start empty and are filled in below, each computed from
    // the envelope as it stands at that step.
    ContinuityEventEnvelope envelope{
        .event_id = ids.event_id,
        .stream_id = stream_id,
        .stream_sequence = sequence + 1,
        .hlc = ContinuityHlc{occurred_at, 0, identity.device_id},
        .occurred_at = occurred_at,
        .entity_id = schedule.schedule_id,
        .revision = schedule.revision,
        .tombstone = tombstone,
        .origin = ContinuityOrigin{authority.active_account_ref, "orvel", identity.device_id, identity.runtime_id},
        .correlation_id = ids.correlation_id,
        .causation_id = ids.causation_id,
        .payload = ContinuityDomainEvent{"schedules", std::string(event_type), schedule.schedule_id, data},
        .integrity = ContinuityIntegrity{"sha256", "", previous},
        .signature = ContinuitySignatureMetadata{"Ed25519", identity.public_key.key_id, ""},
    };
    // The hash is set before the signing text is built from the envelope. A field changed after
    // this point would no longer match what was hashed and signed.
    envelope.integrity.content_hash = TRY(compute_continuity_event_content_hash(envelope));
    const auto signing_text = TRY(build_continuity_event_signing_payload(envelope));
    // The signer takes a JSON value, so the signing text is parsed back first.
    const auto signing_payload = parse_json_strict(signing_text);
    if (!signing_payload) return fail("Unable to serialize the schedule signature payload.");
    const nlohmann::json signature = TRY(sign_canonical_json_ed25519(*signing_payload, signer.key, identity.public_key.key_id));
    // The signer's result replaces the whole placeholder, not just its empty signature.
    auto metadata = ContinuitySignatureMetadata_deserialize_value(signature);
    if (!metadata) return fail("Unable to sign the schedule continuity event.");
    envelope.signature = std::move(*metadata);

    TRY(insert_continuity_ledger_event(db, data_keys, envelope, occurred_at));
    (void)TRY(apply_continuity_event_projection(db, data_keys, envelope));
    // The envelope is moved into the item, so this has to follow the ledger insert and the
    // projection, which still read it.
    auto item =
        queued_message_outbox_item(ids.outbox_receipt_id, ids.mutation_key, fingerprint, std::move(envelope), occurred_at);
    // The stored receipt is what a repeated publish of the same change finds and returns.
    TRY(record_message_outbox_receipt(db, data_keys, authority, item));
    return item;
}

}  // namespace orvel
