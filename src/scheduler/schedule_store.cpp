/*
 * Reads and writes schedule rows whose title and prompt live in a sealed payload, while the
 * columns that drive scheduling stay in plain form. Reads go through one column list and one row
 * reader, then open the payload under the row's owner, id and revision. A save derives state and
 * next run, seals the payload under a raised revision, upserts the row, records a receipt and
 * reads the row back. Switching a schedule on or off is a full save with one field changed;
 * deletion keeps the row and marks it. No transaction is opened here, so after an error it is up
 * to the caller to undo earlier writes.
 */
#include "scheduler/schedule_store.h"

#include <nlohmann/json.hpp>

#include "core/column_types.h"
#include "core/ids.h"
#include "scheduler/schedule_instant.h"
#include "scheduler/schedule_payload.h"
#include "scheduler/schedule_rule.h"
#include "scheduler/schedule_timing.h"
#include "scheduler/scheduler_receipts.h"

namespace orvel {

namespace {

namespace columns = account_columns;

// The order is a contract with read_schedule_row, which reads by position: schedule_id is 0,
// payload_ciphertext 4, updated_at 16. A column added in the middle shifts every later index
// there. The title and prompt columns are left out because the payload supplies both.
constexpr std::string_view kScheduleColumns =
    "schedule_id, owner_account_id, capability, conversation_id, payload_ciphertext, rrule, time_zone, enabled, state, "
    "source, origin_device_id, next_run_at, last_run_at, revision, blocked_reason, created_at, updated_at";

// A row as read, before its payload is opened. Opening needs the database and the key store, which
// the row callback is not given, so the ciphertext travels beside the schedule until the query is
// done.
struct ScheduleRow {
    StoredSchedule schedule;
    std::string payload_ciphertext;
};

// Leaves title and prompt at their defaults; callers must fill them from the opened payload before
// handing the schedule out. A column that cannot be read as its expected type fails the whole row.
Result<ScheduleRow> read_schedule_row(const db::Statement& row) {
    ScheduleRow read;
    auto& s = read.schedule;
    s.schedule_id = TRY(columns::text(row, 0));
    s.owner_account_id = TRY(columns::integer(row, 1));
    s.capability = TRY(columns::text(row, 2));
    s.conversation_id = TRY(columns::optional_text(row, 3));
    read.payload_ciphertext = TRY(columns::text(row, 4));
    s.rrule = TRY(columns::text(row, 5));
    s.time_zone = TRY(columns::text(row, 6));
    s.enabled = TRY(columns::integer(row, 7)) != 0;
    s.state = TRY(columns::text(row, 8));
    s.source = TRY(columns::text(row, 9));
    s.origin_device_id = TRY(columns::text(row, 10));
    s.next_run_at = TRY(columns::optional_text(row, 11));
    s.last_run_at = TRY(columns::optional_text(row, 12));
    s.revision = TRY(columns::integer(row, 13));
    s.blocked_reason = TRY(columns::optional_text(row, 14));
    s.created_at = TRY(columns::text(row, 15));
    s.updated_at = TRY(columns::text(row, 16));
    return read;
}

// next_run_at is set for "active" alone and blocked_reason for "blocked" alone; "paused" carries
// neither.
struct DerivedState {
    std::string state;
    std::optional<std::string> next_run_at;
    std::optional<std::string> blocked_reason;
};

// The order of the checks decides the state: a disabled schedule with an unsupported capability
// comes out "blocked", not "paused". The rule is parsed last, so a bad rrule fails the save of an
// enabled, otherwise valid schedule, while a paused or blocked one is stored without its rule
// being looked at.
Result<DerivedState> derive_state(const DesktopScheduleInput& input, const StrictUtcInstant& now) {
    if (input.capability != kQuarnPromptCapability)
        return DerivedState{"blocked", std::nullopt,
                            "Capability " + input.capability + " is not executable in this desktop runtime."};
    // Tests presence, not content: an empty string that is set passes.
    if (!input.conversation_id || !input.prompt)
        return DerivedState{"blocked", std::nullopt, "Quarn prompt schedules require an exact conversation and prompt."};
    if (!input.enabled) return DerivedState{"paused", std::nullopt, std::nullopt};
    const auto rule = TRY(parse_schedule_rule(input.rrule));
    const auto next = TRY(compute_next_schedule_run(rule, now));
    return DerivedState{"active", format_schedule_timestamp(next), std::nullopt};
}

}  // namespace

// Searches by id without the owner, unlike the loads below, because it has to see rows of other
// accounts.
Status check_schedule_ownership(WorkspaceDatabase& db, std::string_view schedule_id, std::int64_t owner) {
    const auto stored = db.query_optional("SELECT owner_account_id FROM scheduler_schedules WHERE schedule_id=?1",
                                          [](const db::Statement& row) { return columns::integer(row, 0); },
                                          schedule_id);
    if (!stored) return fail("Unable to validate schedule ownership.");
    // The outer value is the query's result and the inner one the optional row, so an id without a
    // row passes.
    if (*stored && **stored != owner) return fail("Schedule identity belongs to a different account and remains quarantined.");
    return {};
}

// Another account's row looks the same as a missing one: both give an empty optional, not an
// error. Tombstoned rows are returned too, so callers that must not act on them check the state
// themselves.
Result<std::optional<StoredSchedule>> load_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                    std::string_view schedule_id, std::int64_t owner) {
    const auto row = db.query_optional(
        "SELECT " + std::string(kScheduleColumns) + " FROM scheduler_schedules WHERE schedule_id=?1 AND owner_account_id=?2",
        read_schedule_row, schedule_id, owner);
    if (!row) return fail("Unable to load the schedule.");
    if (!*row) return std::optional<StoredSchedule>{};
    // Moves out the schedule member alone; the ciphertext beside it is still intact for the
    // opening below.
    auto schedule = std::move((*row)->schedule);
    if (schedule.owner_account_id < 1) return fail("account authority requires a positive durable account id");
    // The revision passed is the one stored in the row, which is why each write here that raises
    // the revision also seals the payload again.
    auto payload = TRY(open_schedule_payload(db, keys, schedule.owner_account_id, schedule.schedule_id,
                                             schedule.revision, (*row)->payload_ciphertext));
    schedule.title = std::move(payload.title);
    schedule.prompt = std::move(payload.prompt);
    return std::optional<StoredSchedule>{std::move(schedule)};
}

Result<StoredSchedule> load_existing_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                              std::string_view schedule_id, std::int64_t owner) {
    auto schedule = TRY(load_schedule(db, keys, schedule_id, owner));
    if (!schedule) return fail(kScheduleNotFoundText);
    return std::move(*schedule);
}

// One payload that cannot be opened fails the whole listing; no partial list is returned.
Result<std::vector<StoredSchedule>> list_schedules(WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::int64_t owner,
                                                   OpenedSchedulePayloads* opened) {
    // All rows in one query, every payload under one loaded key: the snapshot
    // lists them each second while a run is in flight.
    const auto rows = db.query_all(
        "SELECT " + std::string(kScheduleColumns) +
            " FROM scheduler_schedules WHERE owner_account_id=?1 AND state!='tombstoned' "
            "ORDER BY enabled DESC, next_run_at, updated_at DESC",
        read_schedule_row, owner);
    if (!rows) return fail("Unable to list schedules.");
    ContinuityDataKeyCache opened_keys;
    // Stands in when the caller passes no memory, so both cases take the same path; what it
    // gathers is dropped on return. It is declared before the listing that is built on it.
    OpenedSchedulePayloads unkept;
    OpenedSchedulePayloads::Listing listing(opened ? *opened : unkept);
    std::vector<StoredSchedule> schedules;
    schedules.reserve(rows->size());
    for (const auto& read : *rows) {
        auto schedule = read.schedule;
        if (schedule.owner_account_id < 1) return fail("account authority requires a positive durable account id");
        auto payload = TRY(listing.open(db, keys, opened_keys,
                                        {schedule.owner_account_id, schedule.schedule_id, schedule.revision,
                                         read.payload_ciphertext}));
        schedule.title = std::move(payload.title);
        schedule.prompt = std::move(payload.prompt);
        schedules.push_back(std::move(schedule));
    }
    return schedules;
}

// The ownership check must come before the load. The load hides another account's row, so without
// the check the id would seem new, get revision 1, and the upsert, which conflicts on schedule_id
// alone, would overwrite that account's row.
Result<StoredSchedule> save_desktop_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                             const std::optional<std::string>& schedule_id,
                                             const DesktopScheduleInput& input) {
    const auto id = schedule_id ? *schedule_id : "schedule.orvel." + new_uuid_v4_hex();
    TRY(check_schedule_ownership(db, id, input.owner_account_id));
    const auto existing = TRY(load_schedule(db, keys, id, input.owner_account_id));
    // One clock reading serves the derived next run and the row's timestamps, so they agree.
    const auto now_instant = schedule_instant_from_time_point(clock.now());
    const auto now = format_schedule_timestamp(now_instant);
    // A stored revision of 4 becomes 5; a schedule without a row starts at 1. The same number goes
    // into the seal, the row and the receipt.
    const auto revision = existing ? existing->revision + 1 : 1;
    const auto created_at = existing ? existing->created_at : now;
    const auto derived = TRY(derive_state(input, now_instant));
    const auto sealed = TRY(seal_schedule_payload(db, keys, input.owner_account_id, id, revision, input.origin_device_id,
                                                  input.title, input.prompt));
    // The plain title column gets a fixed placeholder and prompt gets NULL, so the text is kept in
    // the sealed payload alone. On conflict, owner_account_id, source, last_run_at and created_at
    // are not in the update list and keep their stored values: an edit neither erases the last run
    // nor changes where the schedule came from.
    const auto saved = db.run(
        "INSERT INTO scheduler_schedules (schedule_id, owner_account_id, title, capability, conversation_id, prompt, "
        "payload_ciphertext, rrule, time_zone, enabled, state, source, origin_device_id, next_run_at, last_run_at, "
        "missed_run_policy, revision, blocked_reason, created_at, updated_at) "
        "VALUES (?1, ?2, '[protected]', ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, 'desktop', ?10, ?11, NULL, 'latest-only', "
        "?12, ?13, ?14, ?15) "
        "ON CONFLICT(schedule_id) DO UPDATE SET title=excluded.title, capability=excluded.capability, "
        "conversation_id=excluded.conversation_id, prompt=NULL, payload_ciphertext=excluded.payload_ciphertext, "
        "rrule=excluded.rrule, time_zone=excluded.time_zone, enabled=excluded.enabled, state=excluded.state, "
        "origin_device_id=excluded.origin_device_id, next_run_at=excluded.next_run_at, "
        "missed_run_policy=excluded.missed_run_policy, revision=excluded.revision, "
        "blocked_reason=excluded.blocked_reason, updated_at=excluded.updated_at",
        id, input.owner_account_id, input.capability, input.conversation_id, sealed, input.rrule, input.time_zone,
        input.enabled, derived.state, input.origin_device_id, derived.next_run_at, revision, derived.blocked_reason,
        created_at, now);
    if (!saved) return fail("Unable to save the desktop schedule.");
    // The details hold capability, flag, revision and source, but not the title or prompt, which
    // would otherwise leave the sealed payload.
    TRY(record_scheduler_receipt(db, clock, id, std::nullopt, input.owner_account_id, "schedule", derived.state,
                                 schedule_id ? "Schedule updated" : "Schedule created",
                                 nlohmann::json{{"capability", input.capability},
                                                {"enabled", input.enabled},
                                                {"revision", revision},
                                                {"source", "desktop"}}));
    // Reading back, instead of building the result from the input, picks up columns the update
    // left alone, such as last_run_at, and opens the payload just sealed.
    return load_existing_schedule(db, keys, id, input.owner_account_id);
}

// Enabling derives everything anew: the next run counts from now, not from the time of pausing,
// and the result may be "blocked" instead of "active". The revision rises even if the flag already
// had the requested value.
Result<StoredSchedule> set_desktop_schedule_enabled(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                    std::string_view schedule_id, std::int64_t owner, bool enabled) {
    const auto stored = TRY(load_existing_schedule(db, keys, schedule_id, owner));
    if (stored.source != "desktop") return fail("Phone-created schedule metadata must be changed on its source device.");
    // A deleted schedule stays deleted: bringing it back here would publish an
    // upsert after its tombstone, which the phone keeps deleted.
    if (stored.state == "tombstoned") return fail(kScheduleNotFoundText);
    // Filled by position, so the order must follow the fields of DesktopScheduleInput; several
    // neighbours are strings, and a swap would still compile.
    DesktopScheduleInput input{stored.owner_account_id, stored.origin_device_id, stored.title, stored.capability,
                               stored.conversation_id,  stored.prompt,           stored.rrule, stored.time_zone,
                               enabled};
    return save_desktop_schedule(db, keys, clock, stored.schedule_id, input);
}

Result<StoredSchedule> tombstone_desktop_schedule(WorkspaceDatabase& db, OsKeyringKeyStore& keys, const Clock& clock,
                                                  std::string_view schedule_id, std::int64_t owner) {
    const auto stored = TRY(load_existing_schedule(db, keys, schedule_id, owner));
    if (stored.source != "desktop") return fail("Phone-created schedule metadata must be deleted on its source device.");
    const auto revision = stored.revision + 1;
    const auto now = now_rfc3339_utc(clock);
    // Title and prompt are unchanged but sealed again, since the final load opens the payload
    // under the new revision.
    const auto sealed = TRY(seal_schedule_payload(db, keys, owner, schedule_id, revision, stored.origin_device_id,
                                                  stored.title, stored.prompt));
    // Clearing enabled and next_run_at together leaves the row no upcoming run, while the row
    // itself stays as the record of the deletion.
    if (!db.run("UPDATE scheduler_schedules SET enabled=0, state='tombstoned', next_run_at=NULL, revision=?3, "
                "updated_at=?4, payload_ciphertext=?5 WHERE schedule_id=?1 AND owner_account_id=?2",
                schedule_id, owner, revision, now, sealed))
        return fail("Unable to delete the schedule.");
    // The CASE sees the status from before the update: a queued run becomes 'cancelled' at once,
    // while a running one stays 'running' with cancellation_requested=1, as its work has already
    // begun. Runs in any other status are left untouched.
    if (!db.run("UPDATE scheduler_runs SET cancellation_requested=1, "
                "status=CASE WHEN status='queued' THEN 'cancelled' ELSE status END, updated_at=?3 "
                "WHERE schedule_id=?1 AND owner_account_id=?2 AND status IN ('queued','running')",
                schedule_id, owner, now))
        return fail("Unable to cancel pending schedule runs.");
    TRY(record_scheduler_receipt(db, clock, schedule_id, std::nullopt, owner, "schedule", "tombstoned",
                                 "Schedule deleted", nlohmann::json{{"revision", revision}}));
    // Finds the row although it is now tombstoned, because the load does not filter by state.
    return load_existing_schedule(db, keys, schedule_id, owner);
}

}  // namespace orvel
