/*
 * An event is accepted only for the account that is signed in, and is then handled by the source
 * of the stored schedule. A desktop schedule can at most get a new update time, from this
 * installation's own echo. Anything else is written as an "ombrel" row without prompt or
 * conversation, in state "blocked" or "tombstoned". The account and ownership checks must come
 * before the write, which replaces the owner of an existing row.
 */
#include "scheduler/schedule_continuity_inbound.h"

#include "account/account_authority.h"
#include "core/column_types.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "platform/credential_store.h"
#include "scheduler/schedule_payload.h"
#include "scheduler/schedule_store.h"

namespace orvel {

namespace {

// A missing key, a null or other non-string value and data that is not an object all read as
// absent; the caller chooses between an error and a default.
std::optional<std::string> data_text(const nlohmann::json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(key);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The stored values that decide whether an event may touch an existing row.
struct StoredOrigin {
    std::string source;
    std::int64_t revision = 0;
};

Status project_schedule_continuity_event(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope,
                                         std::int64_t owner) {
    const auto& data = envelope.payload.data;
    const auto schedule_id = data_text(data, "scheduleId");
    if (!schedule_id) return fail("Schedule continuity event is missing scheduleId.");
    // The upsert below finds its row by schedule_id alone and overwrites owner_account_id, so
    // ownership has to be settled before it runs.
    TRY(check_schedule_ownership(db, *schedule_id, owner));
    const auto stored = db.query_optional(
        "SELECT source, revision FROM scheduler_schedules WHERE schedule_id=?1 AND owner_account_id=?2",
        [](const db::Statement& row) -> Result<StoredOrigin> {
            return StoredOrigin{TRY(account_columns::text(row, 0)), TRY(account_columns::integer(row, 1))};
        },
        *schedule_id, owner);
    // Two levels: an empty outer value is a failed query, an empty inner one means no such
    // schedule yet, which leads to the insert.
    if (!stored) return fail("Unable to load the schedule.");
    if (*stored && (*stored)->source == "desktop") {
        // Only this installation's own echo touches a desktop schedule, and only
        // at the revision its payload is sealed under: another device's event
        // would wipe its prompt, another revision would leave it unopenable.
        const auto identity = TRY(read_installation_identity(db));
        // An installation without an identity yet cannot recognise an echo, so it counts the event
        // as foreign.
        const bool own_echo = envelope.origin.product == "orvel" && identity &&
                              envelope.origin.device_id == identity->device_id;
        // The revisions are equal here, so in effect only updated_at changes. With revision 4
        // stored, an echo of revision 3 writes nothing.
        if (own_echo && envelope.revision == (*stored)->revision &&
            !db.run("UPDATE scheduler_schedules SET revision=?2, updated_at=?3 WHERE schedule_id=?1 AND owner_account_id=?4",
                    *schedule_id, envelope.revision, envelope.occurred_at, owner))
            return fail("Unable to record desktop schedule continuity revision.");
        // An event that was passed over still counts as handled, not as an error.
        return {};
    }
    // Only the title has a default. The rule and the time zone are required, even of a tombstone.
    const auto title = data_text(data, "title").value_or("Synced schedule");
    const auto rrule = data_text(data, "rrule");
    if (!rrule) return fail("Schedule continuity event is missing rrule.");
    const auto time_zone = data_text(data, "timeZone");
    if (!time_zone) return fail("Schedule continuity event is missing timeZone.");
    // Only a JSON true enables the schedule; a missing member, null, 1 or the text "true" gives
    // false.
    const auto enabled_member = data.is_object() ? data.find("enabled") : data.end();
    const bool enabled = data.is_object() && enabled_member != data.end() && enabled_member->is_boolean() &&
                         enabled_member->get<bool>();
    // Either the envelope flag or the event type is enough to mark a deletion.
    const bool tombstone = envelope.tombstone || envelope.payload.event_type == "schedule.tombstoned";
    ContinuityDataKeyStore keys(platform::credential_store(), true);
    // The title goes into the sealed payload, while the title column gets only '[protected]'. The
    // revision sealed here must be the one stored in the row, because a payload is opened again
    // with the row's owner, schedule id and revision.
    const auto sealed = TRY(seal_schedule_payload(db, keys, owner, *schedule_id, envelope.revision,
                                                  envelope.origin.device_id, title, std::nullopt));
    // On a conflict created_at, last_run_at and missed_run_policy keep their stored values, while
    // a new row takes occurred_at for both of its times. An enabled event gives enabled true with
    // state "blocked", so the row shows the other device's setting yet is not marked as runnable;
    // a tombstone gives false and "tombstoned".
    if (!db.run("INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, conversation_id, "
                "prompt, payload_ciphertext, rrule, time_zone, enabled, state, source, origin_device_id, next_run_at, "
                "last_run_at, missed_run_policy, revision, blocked_reason, created_at, updated_at) VALUES (?1, ?2, "
                "'[protected]', 'continuity.metadata-only', NULL, NULL, ?3, ?4, ?5, ?6, ?7, 'ombrel', ?8, ?9, NULL, "
                "'latest-only', ?10, 'Synced schedule metadata has no executable capability, prompt, or conversation "
                "binding.', ?11, ?11) ON CONFLICT(schedule_id) DO UPDATE SET owner_account_id=excluded.owner_account_id, "
                "title=excluded.title, capability=excluded.capability, conversation_id=NULL, prompt=NULL, "
                "payload_ciphertext=excluded.payload_ciphertext, rrule=excluded.rrule, time_zone=excluded.time_zone, "
                "enabled=excluded.enabled, state=excluded.state, source='ombrel', "
                "origin_device_id=excluded.origin_device_id, next_run_at=excluded.next_run_at, "
                "revision=excluded.revision, blocked_reason=excluded.blocked_reason, updated_at=excluded.updated_at",
                *schedule_id, owner, sealed, *rrule, *time_zone, enabled && !tombstone,
                tombstone ? "tombstoned" : "blocked", envelope.origin.device_id, data_text(data, "nextRunAt"),
                envelope.revision, envelope.occurred_at))
        return fail("Unable to project the Ombrel schedule.");
    return {};
}

}  // namespace

Status receive_schedule_continuity_event(WorkspaceDatabase& db, const ContinuityEventEnvelope& envelope) {
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    // Parsed before the comparison, so a malformed reference gets its own error and not the one
    // for another account.
    TRY(parse_account_authority_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != authority->active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    // The owner comes from the signed-in authority, not from the event.
    return project_schedule_continuity_event(db, envelope, authority->account_id);
}

}  // namespace orvel
