/*
 * Appends work events to a per-account ledger in SQLite and reads them back. append_work_event
 * checks and redacts a request, then in one write scope looks for an earlier use of its key, takes
 * the next sequence number, inserts the event and folds it into the work's snapshot. The stored
 * snapshot is a cache that each event insert drops by trigger, so it is read before the insert and
 * stored again after it; where it is missing or unreadable, the events rebuild it in sequence
 * order. Reads of whole event rows go by column position and share one column list.
 */
#include "overwatch/overwatch_work_events.h"

#include <sqlite3.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "account/account_reference.h"
#include "core/canonical_json.h"
#include "core/hex.h"
#include "core/json_record_writer.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "overwatch/overwatch_redaction.h"
#include "overwatch/work_snapshot_projection.h"

namespace orvel {

namespace overwatch_work_events {

// Counted in bytes: a text of 8192 passes, one of 8193 is refused.
constexpr std::size_t kMaxEventTextBytes = 8192;
constexpr std::size_t kMaxIdentifierBytes = 200;

// read_work_event_row takes these by index, from 0 for owner_account_ref to 11 for
// terminal_receipt_json. A column added at the end also moves request_hash, which
// find_work_event_by_idempotency_key reads at 12.
constexpr std::string_view kEventColumns =
    "owner_account_ref, work_id, event_id, idempotency_key, local_sequence, occurred_at, received_at, payload_json, "
    "authority_kind, authority_id, redaction_count, terminal_receipt_json";

std::string hex_of_text(std::string_view text) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The index is the column's place in kEventColumns. names_stored_claim therefore reports 7 for
// payload_json, although its own query selects that column alone.
std::string conversion_error(int column, std::string_view cause) {
    return fmt::format("Conversion error from type Text at index: {}, {}", column, cause);
}

// The texts the length limit and the redaction apply to, in the body's field order.
std::vector<std::optional<std::string>*> free_texts(WorkEventBody& body) {
    // The branch is picked at compile time for each kind of body. A new kind whose free text has
    // another name falls into the last branch without an error, and would then miss both the
    // length limit and the redaction. The pointers lead into body, so they last only as long as it
    // does.
    return std::visit(
        [](auto& v) -> std::vector<std::optional<std::string>*> {
            if constexpr (requires { v.detail; }) return {&v.detail};
            else if constexpr (requires { v.reason; }) return {&v.reason};
            else return {};
        },
        body.variant);
}

// Kept apart from free_texts because a summary is a plain string, not an optional; nullptr means
// this kind of body has none.
std::string* summary_of(WorkEventBody& body) {
    return std::visit(
        [](auto& v) -> std::string* {
            if constexpr (requires { v.summary; }) return &v.summary;
            else return nullptr;
        },
        body.variant);
}

nlohmann::json* proof_of(WorkEventBody& body) {
    return std::visit(
        [](auto& v) -> nlohmann::json* {
            if constexpr (requires { v.proof; }) return &v.proof;
            else return nullptr;
        },
        body.variant);
}

// Takes a copy because the helpers hand out pointers to non-const members, while the caller's
// request is const.
Status check_text_lengths(WorkEventBody body) {
    for (auto* text : free_texts(body))
        if (*text && (*text)->size() > kMaxEventTextBytes) return fail("overwatch event text is too long");
    if (auto* summary = summary_of(body); summary && summary->size() > kMaxEventTextBytes)
        return fail("overwatch event text is too long");
    return {};
}

// Works on its own copy and returns it, so the caller's body keeps the unredacted text; what is
// stored or fingerprinted must come from the result. An absent text stays absent, and counter sums
// the redactions of all the parts.
WorkEventBody redact_body(WorkEventBody body, std::uint64_t& counter) {
    for (auto* text : free_texts(body))
        if (*text) *text = redact_overwatch_text(**text, counter);
    if (auto* summary = summary_of(body)) *summary = redact_overwatch_text(*summary, counter);
    if (auto* proof = proof_of(body)) *proof = redact_overwatch_json(*proof, counter);
    return body;
}

// RFC 3339 with an offset; a leap second 60 is taken as the second before it.
bool is_rfc3339_timestamp(std::string_view text) {
    if (parse_rfc3339(text)) return true;
    // Characters 17 and 18 are the seconds in the fixed-width start of the timestamp. A time of
    // 23:59:60Z fails the first parse and is tried again as 23:59:59Z; only this check uses the
    // changed copy, so the text is stored as it was given.
    if (text.size() < 19 || text.substr(17, 2) != "60") return false;
    std::string earlier(text);
    earlier[17] = '5';
    earlier[18] = '9';
    return parse_rfc3339(earlier).has_value();
}

// Holds what must be equal for a second append with the same key to count as a repeat. Adding,
// renaming or reordering a member changes the text for events already stored too, and a repeat of
// one of those would then be refused as a conflict.
std::string fingerprint_text(std::string_view account_ref, std::string_view work_id, std::string_view key,
                             const std::optional<std::string>& occurred_at, const WorkAuthority& authority,
                             const WorkEventBody& body) {
    JsonRecordWriter out;
    // occurredAt is what the request said, not the received time that replaces a missing one in
    // the record; the clock moves on between tries, and a plain retry would then look like a
    // different event.
    return out.text("schema", "orvel.overwatch.append.v1")
        .text("ownerAccountRef", account_ref)
        .text("workId", work_id)
        .text("idempotencyKey", key)
        .text("occurredAt", occurred_at.value_or(""))
        .text("authorityKind", work_enum_name(authority.kind))
        .text("authorityId", authority.id)
        .raw("event", WorkEventBody_write_json(body))
        .finish();
}

// The place in names becomes the enum's number, so names must follow the enumerators' order.
template <class Enum, std::size_t N>
std::optional<Enum> enum_of_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<Enum>(i);
    return std::nullopt;
}

// A stored fold that no longer reads is as good as none: the events rebuild it.
std::optional<WorkSnapshot> read_stored_snapshot_row(const db::Statement& row, std::string_view account_ref,
                                                     std::string_view work_id) {
    // Column numbers follow the SELECT in read_stored_snapshot, from 0 for lifecycle to 7 for the
    // receipt; change both together.
    const auto lifecycle = enum_of_name<WorkLifecycle>(kWorkLifecycleNames, row.column_text(0));
    const auto evidence = enum_of_name<EvidenceState>(kEvidenceStateNames, row.column_text(1));
    const auto observation = enum_of_name<ObservationState>(kObservationStateNames, row.column_text(2));
    if (!lifecycle || !evidence || !observation) return std::nullopt;
    WorkSnapshot snapshot{.owner_account_ref = std::string(account_ref),
                          .work_id = std::string(work_id),
                          .lifecycle = *lifecycle,
                          .evidence = *evidence,
                          .observation = *observation,
                          .interrupt_requested = row.column_int64(3) != 0,
                          .interrupt_acknowledged = row.column_int64(4) != 0,
                          .last_local_sequence = row.column_int64(5),
                          .last_event_id = row.column_optional_text(6)};
    if (const auto receipt_text = row.column_optional_text(7)) {
        auto receipt = TerminalReceipt_deserialize(*receipt_text);
        // An unreadable receipt gives up the whole fold, since a snapshot returned without it
        // would look like a work that has no receipt.
        if (!receipt) return std::nullopt;
        snapshot.terminal_receipt = std::move(*receipt);
    }
    return snapshot;
}

Result<std::optional<WorkSnapshot>> read_stored_snapshot(WorkspaceDatabase& db, std::string_view account_ref,
                                                         std::string_view work_id) {
    auto found = TRY(db.query_optional(
        "SELECT lifecycle, evidence, observation, interrupt_requested, interrupt_acknowledged, last_local_sequence, "
        "last_event_id, terminal_receipt_json FROM overwatch_work_snapshots WHERE owner_account_ref = ?1 AND "
        "work_id = ?2",
        [&](const db::Statement& row) { return read_stored_snapshot_row(row, account_ref, work_id); }, account_ref,
        work_id));
    // No row and an unreadable row both come out as none, so callers have one case to handle; a
    // failure of the query itself is still an error.
    if (!found) return std::optional<WorkSnapshot>();
    return std::move(*found);
}

Status store_snapshot(WorkspaceDatabase& db, const WorkSnapshot& snapshot) {
    const std::optional<std::string> receipt_text =
        snapshot.terminal_receipt ? std::optional(TerminalReceipt_write_json(*snapshot.terminal_receipt))
                                  : std::nullopt;
    // The key is account and work, so this replaces the work's earlier row. It has to run after
    // the event insert, whose trigger would delete the row again; writing to this table fires none
    // of those triggers.
    return db.run(
        "INSERT OR REPLACE INTO overwatch_work_snapshots (owner_account_ref, work_id, lifecycle, evidence, "
        "observation, interrupt_requested, interrupt_acknowledged, last_local_sequence, last_event_id, "
        "terminal_receipt_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        snapshot.owner_account_ref, snapshot.work_id, work_enum_name(snapshot.lifecycle),
        work_enum_name(snapshot.evidence), work_enum_name(snapshot.observation),
        static_cast<std::int64_t>(snapshot.interrupt_requested),
        static_cast<std::int64_t>(snapshot.interrupt_acknowledged), snapshot.last_local_sequence,
        snapshot.last_event_id, receipt_text);
}

// The one lookup the fold of a verdict needs: whether its claim id names a
// claim of the same work. Every stored event of the work is earlier than the
// one being folded.
Result<bool> names_stored_claim(WorkspaceDatabase& db, const WorkEventRecord& verdict_event) {
    const auto* verdict = std::get_if<WorkEventBody::EvidenceVerdict>(&verdict_event.event.variant);
    // An event of another kind judges no claim, so it needs no query.
    if (!verdict) return false;
    // The verdict's own row is already in the table when an append gets here; the strict
    // comparison of sequences keeps it from being found as its own claim.
    const auto payload = TRY(db.query_optional(
        "SELECT payload_json FROM overwatch_work_events WHERE owner_account_ref = ?1 AND event_id = ?2 AND "
        "work_id = ?3 AND local_sequence < ?4",
        [](const db::Statement& row) { return row.column_text(0); }, verdict_event.owner_account_ref,
        verdict->claim_event_id, verdict_event.work_id, verdict_event.local_sequence));
    // An unknown id, an event of another work and a later event all end here as a plain false.
    // Only a payload that does not read is an error.
    if (!payload) return false;
    auto body = WorkEventBody_deserialize(*payload);
    if (!body) return fail(conversion_error(7, body.error()));
    return is_work_claim(*body);
}

// A write transaction of its own, or a savepoint inside the caller's (a push
// imports the phone's events inside its own transaction).
class AppendScope {
public:
    static Result<AppendScope> begin(WorkspaceDatabase& db) {
        // SQLite turns autocommit off while a transaction is open and refuses a second BEGIN, so
        // this tells which of the two statements can work.
        const bool nested = !sqlite3_get_autocommit(db.handle());
        // IMMEDIATE takes the write lock at once, so no other connection can write between the key
        // lookup and the insert. In the nested case the lock is a matter of the caller's
        // transaction.
        TRY(db.execute(nested ? "SAVEPOINT overwatch_append" : "BEGIN IMMEDIATE"));
        return AppendScope(db, nested);
    }
    // The scope moved from must count as closed, or its destructor would roll back the work the
    // new one still holds.
    AppendScope(AppendScope&& other) noexcept : db_(other.db_), nested_(other.nested_), open_(other.open_) {
        other.open_ = false;
    }
    // Undoes the write on each early return, so TRY and fail can be used freely between begin and
    // commit. Errors of the rollback are dropped, since a destructor has nowhere to return them.
    ~AppendScope() {
        if (!open_) return;
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE takes
        // it off, and the caller's transaction goes on. In the other case SQLite may have rolled
        // back by itself after some errors, so autocommit is asked before a ROLLBACK that would
        // then fail.
        if (nested_) {
            (void)db_.execute("ROLLBACK TO overwatch_append");
            (void)db_.execute("RELEASE overwatch_append");
        } else if (!sqlite3_get_autocommit(db_.handle())) {
            (void)db_.execute("ROLLBACK");
        }
    }
    Status commit() {
        // open_ is cleared only once this has worked, so a failed COMMIT is still rolled back by
        // the destructor. A released savepoint becomes part of the caller's transaction and is
        // lost if that one is rolled back.
        TRY(db_.execute(nested_ ? "RELEASE overwatch_append" : "COMMIT"));
        open_ = false;
        return {};
    }

private:
    AppendScope(WorkspaceDatabase& db, bool nested) : db_(db), nested_(nested) {}
    WorkspaceDatabase& db_;
    bool nested_;
    bool open_ = true;
};

}  // namespace overwatch_work_events

Result<std::string> validate_overwatch_identifier(std::string_view field, std::string_view text) {
    // The trimmed form is what gets checked and returned: " job-1 " and "job-1" give the same
    // identifier. A tab at either end is cut off, one in the middle is refused below.
    const auto trimmed = trim_unicode_whitespace(text);
    // size() counts bytes, so 200 ASCII letters pass, while a text of two-byte letters is full at
    // 100.
    if (trimmed.empty() || trimmed.size() > overwatch_work_events::kMaxIdentifierBytes)
        return fail(std::string(field) + " must contain 1 to 200 characters");
    for (std::size_t at = 0; at < trimmed.size();) {
        const auto decoded = utf8::decode_at(trimmed, at);
        // The test is on decoded characters because the bytes 0x80 to 0x9F also occur inside
        // ordinary letters: U+00C4 is stored as C3 84 and must pass, while the control character
        // U+0084 must not.
        if (decoded.valid && (decoded.scalar < 0x20 || (decoded.scalar >= 0x7F && decoded.scalar <= 0x9F)))
            return fail(std::string(field) + " cannot contain control characters");
        at += decoded.length;
    }
    return std::string(trimmed);
}

// The same prefix and parts give the same id each time, so an id can be worked out again instead
// of looked up. Changing the leading text or the order of the parts gives new ids for old events.
std::string derive_overwatch_id(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    std::string material = "orvel-overwatch-v1";
    material.push_back('\0');
    material.append(prefix);
    for (auto part : parts) {
        // The zero byte keeps neighbours apart: "ab" with "c" and "a" with "bc" would otherwise
        // run together as the same text.
        material.push_back('\0');
        material.append(part);
    }
    return "overwatch." + std::string(prefix) + "." + sha256_hex(material);
}

std::string format_overwatch_received_at(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto nanos = time_point_cast<nanoseconds>(at);
    // floor, unlike a cast, rounds down before the epoch as well, so the fraction stays between 0
    // and 999999999.
    const auto seconds = floor<std::chrono::seconds>(nanos);
    auto text = format_rfc3339_utc(seconds);
    text.pop_back();  // the "Z"
    auto fraction = static_cast<std::int64_t>((nanos - seconds).count());
    if (fraction != 0) {
        // Shown with 3, 6 or 9 digits, whichever is the shortest that loses nothing: 120000000 ns
        // gives .120, 123456000 gives .123456 and 1 gives .000000001. A whole second has no
        // fraction at all.
        auto digits = fmt::format("{:09d}", fraction);
        if (digits.ends_with("000000")) digits.resize(3);
        else if (digits.ends_with("000")) digits.resize(6);
        text += "." + digits;
    }
    return text + "+00:00";
}

// Gives none, not an error, for a body that is no terminal report. Summary and proof are copied in
// as they stand, so the body must have been redacted before, and the sequence number must already
// have been taken, because it goes into the receipt's id.
Result<std::optional<TerminalReceipt>> build_terminal_receipt(const WorkEventBody& redacted_body,
                                                              std::uint64_t redaction_count, std::string_view event_id,
                                                              std::string_view work_id, std::int64_t local_sequence) {
    const auto* report = std::get_if<WorkEventBody::TerminalReported>(&redacted_body.variant);
    if (!report) return std::optional<TerminalReceipt>();
    const auto hash = overwatch_work_events::hex_of_text(TRY(canonical_json_text(report->proof)));
    TerminalReceipt receipt{
        .receipt_id = derive_overwatch_id("terminal-receipt",
                                          {event_id, work_id, std::to_string(local_sequence), hash}),
        .event_id = std::string(event_id),
        .work_id = std::string(work_id),
        .local_sequence = local_sequence,
        .outcome = report->outcome,
        .summary = report->summary,
        .proof = report->proof,
        .proof_hash = hash,
        .redaction_count = redaction_count};
    return std::optional(std::move(receipt));
}

Result<std::int64_t> next_overwatch_sequence(WorkspaceDatabase& db, std::string_view account_ref,
                                             std::string_view received_at) {
    // One statement starts or raises the counter and returns it: an account's first event gets 1,
    // its second 2. Inside the append scope a rollback also takes the raise back, so a failed
    // append uses up no number.
    return db.query_scalar<std::int64_t>(
        "INSERT INTO overwatch_account_sequences (owner_account_ref, last_sequence, updated_at) VALUES (?1, 1, ?2) "
        "ON CONFLICT(owner_account_ref) DO UPDATE SET last_sequence = last_sequence + 1, "
        "updated_at = excluded.updated_at RETURNING last_sequence",
        account_ref, received_at);
}

// Unlike a stored fold, a row that does not read is an error here: the events are what everything
// else is rebuilt from, so there is nothing to fall back on.
Result<WorkEventRecord> read_work_event_row(const db::Statement& row) {
    WorkEventRecord record;
    record.owner_account_ref = row.column_text(0);
    record.work_id = row.column_text(1);
    record.event_id = row.column_text(2);
    record.idempotency_key = row.column_text(3);
    record.local_sequence = row.column_int64(4);
    record.occurred_at = row.column_text(5);
    record.received_at = row.column_text(6);
    auto body = WorkEventBody_deserialize(row.column_text(7));
    if (!body) return fail(overwatch_work_events::conversion_error(7, body.error()));
    record.event = std::move(*body);
    const auto kind = work_authority_kind_from_name(row.column_text(8));
    if (!kind) return fail(overwatch_work_events::conversion_error(8, "overwatch event has an unknown authority kind"));
    record.authority_kind = *kind;
    record.authority_id = row.column_text(9);
    // The column's CHECK keeps the count at 0 or more, so the cast to unsigned does not change it.
    record.redaction_count = static_cast<std::uint64_t>(row.column_int64(10));
    if (const auto receipt_text = row.column_optional_text(11)) {
        auto receipt = TerminalReceipt_deserialize(*receipt_text);
        if (!receipt) return fail(overwatch_work_events::conversion_error(11, receipt.error()));
        record.terminal_receipt = std::move(*receipt);
    }
    return record;
}

Result<std::optional<std::pair<WorkEventRecord, std::string>>> find_work_event_by_idempotency_key(
    WorkspaceDatabase& db, std::string_view account_ref, std::string_view idempotency_key) {
    // The table allows a key once per account, so there is at most one row. The fingerprint comes
    // beside the record because WorkEventRecord has no member for it.
    return db.query_optional(
        "SELECT " + std::string(overwatch_work_events::kEventColumns) +
            ", request_hash FROM overwatch_work_events WHERE owner_account_ref = ?1 AND idempotency_key = ?2",
        [](const db::Statement& row) -> Result<std::pair<WorkEventRecord, std::string>> {
            return std::pair{TRY(read_work_event_row(row)), row.column_text(12)};
        },
        account_ref, idempotency_key);
}

Result<WorkSnapshot> load_work_snapshot(WorkspaceDatabase& db, std::string_view account_ref,
                                        std::string_view validated_work_id) {
    // Reads and parses each event of the work, so the cost grows with its history; the stored fold
    // spares this. The order by sequence is the order the events are folded in. A work without
    // events is no error in this query, which then gives an empty list.
    const auto events = TRY(db.query_all("SELECT " + std::string(overwatch_work_events::kEventColumns) +
                                             " FROM overwatch_work_events WHERE owner_account_ref = ?1 AND "
                                             "work_id = ?2 ORDER BY local_sequence ASC",
                                         read_work_event_row, account_ref, validated_work_id));
    return project_work_snapshot(account_ref, validated_work_id, events);
}

Result<WorkSnapshot> read_work_snapshot(WorkspaceDatabase& db, std::string_view account_ref, std::string_view work_id) {
    TRY(parse_account_authority_ref(account_ref));
    const auto validated = TRY(validate_overwatch_identifier("workId", work_id));
    if (auto stored = TRY(overwatch_work_events::read_stored_snapshot(db, account_ref, validated)))
        return std::move(*stored);
    // The rebuilt snapshot is returned but not stored, so this function writes nothing and needs
    // no write transaction.
    return load_work_snapshot(db, account_ref, validated);
}

namespace overwatch_work_events {

// Inside a write: the stored fold, else the rebuild, which is then stored.
Result<WorkSnapshot> current_work_snapshot(WorkspaceDatabase& db, std::string_view account_ref,
                                           std::string_view validated_work_id) {
    if (auto stored = TRY(overwatch_work_events::read_stored_snapshot(db, account_ref, validated_work_id)))
        return std::move(*stored);
    auto rebuilt = TRY(load_work_snapshot(db, account_ref, validated_work_id));
    TRY(overwatch_work_events::store_snapshot(db, rebuilt));
    return rebuilt;
}

// Inside the write that inserted `appended`: the fold stored before the insert
// with the one event folded in, else the rebuild; either is stored.
Result<WorkSnapshot> fold_appended_work_event(WorkspaceDatabase& db, std::optional<WorkSnapshot> before,
                                              const WorkEventRecord& appended) {
    if (before) {
        // Looked up beforehand because the fold takes the answer as a plain bool and gets no
        // database.
        const bool judges_claim = TRY(overwatch_work_events::names_stored_claim(db, appended));
        // The fold changes *before in place. When it returns false that value is left alone, and
        // the snapshot is made from the events instead.
        if (fold_work_event(*before, appended, judges_claim)) {
            TRY(overwatch_work_events::store_snapshot(db, *before));
            return std::move(*before);
        }
    }
    // No fold to start from, or one this event does not follow: the events decide.
    auto rebuilt = TRY(load_work_snapshot(db, appended.owner_account_ref, appended.work_id));
    // The insert's trigger removed the earlier row, so this one serves until the work's events
    // change again.
    TRY(overwatch_work_events::store_snapshot(db, rebuilt));
    return rebuilt;
}

}  // namespace overwatch_work_events

Result<std::vector<WorkEventRecord>> list_account_work_events_for_testing(WorkspaceDatabase& db,
                                                                          std::string_view account_ref) {
    // The whole ledger is the widest window of the paged read.
    constexpr auto widest = std::numeric_limits<std::int64_t>::max();
    // The lower bound is exclusive, but the table's CHECK keeps sequences above 0, so no event is
    // cut off.
    return list_account_work_events_between(db, account_ref, std::numeric_limits<std::int64_t>::min(), widest,
                                            static_cast<std::size_t>(widest));
}

Result<std::vector<WorkEventRecord>> list_account_work_events_between(WorkspaceDatabase& db,
                                                                      std::string_view account_ref,
                                                                      std::int64_t after, std::int64_t through,
                                                                      std::size_t limit) {
    TRY(parse_account_authority_ref(account_ref));
    // The window leaves out after and takes in through: with 10, 20 and a limit of 5, events
    // numbered without gaps come back as 11 to 15. The last sequence received is the next call's
    // after.
    return db.query_all("SELECT " + std::string(overwatch_work_events::kEventColumns) +
                            " FROM overwatch_work_events WHERE owner_account_ref = ?1 AND local_sequence > ?2 AND "
                            "local_sequence <= ?3 ORDER BY local_sequence ASC LIMIT ?4",
                        read_work_event_row, account_ref, after, through, static_cast<std::int64_t>(limit));
}

Result<std::optional<std::pair<std::int64_t, std::string>>> read_last_account_work_event(WorkspaceDatabase& db,
                                                                                         std::string_view account_ref) {
    // None means the account has no events yet. The unique sequence makes the last event
    // unambiguous.
    return db.query_optional(
        "SELECT local_sequence, event_id FROM overwatch_work_events WHERE owner_account_ref = ?1 "
        "ORDER BY local_sequence DESC LIMIT 1",
        [](const db::Statement& row) { return std::pair{row.column_int64(0), row.column_text(1)}; }, account_ref);
}

Result<std::optional<std::string>> read_account_work_event_id_at(WorkspaceDatabase& db, std::string_view account_ref,
                                                                 std::int64_t local_sequence) {
    // Sequences are counted per account, so the number alone would not name one event. None means
    // this account has no event with that number.
    return db.query_optional(
        "SELECT event_id FROM overwatch_work_events WHERE owner_account_ref = ?1 AND local_sequence = ?2",
        [](const db::Statement& row) { return row.column_text(0); }, account_ref, local_sequence);
}

Result<AppendWorkEventResult> append_work_event(WorkspaceDatabase& db, std::string_view account_ref,
                                                const AppendWorkEventRequest& request, const WorkAuthority& authority,
                                                const Clock& clock) {
    // The request is checked before the scope is opened, so a bad one takes no write lock and no
    // sequence number.
    TRY(parse_account_authority_ref(account_ref));
    const auto work_id = TRY(validate_overwatch_identifier("workId", request.work_id));
    const auto idempotency_key = TRY(validate_overwatch_identifier("idempotencyKey", request.idempotency_key));
    if (const auto* verdict = std::get_if<WorkEventBody::EvidenceVerdict>(&request.event.variant))
        TRY(validate_overwatch_identifier("claimEventId", verdict->claim_event_id));
    // Measured before redaction: a text over the limit is refused even if redaction would have
    // made it short enough.
    TRY(overwatch_work_events::check_text_lengths(request.event));
    if (request.occurred_at && !overwatch_work_events::is_rfc3339_timestamp(*request.occurred_at))
        return fail("occurredAt must be an RFC 3339 timestamp");

    std::uint64_t redactions = 0;
    // Redaction comes before the fingerprint, the receipt and the insert, which all use this body.
    // Two requests that differ only in a redacted secret therefore count as the same event.
    const auto body = overwatch_work_events::redact_body(request.event, redactions);
    const auto fingerprint = overwatch_work_events::hex_of_text(overwatch_work_events::fingerprint_text(
        account_ref, work_id, idempotency_key, request.occurred_at, authority, body));
    // Made from account and key alone, so the content has no part in it; a key used again would
    // lead to the same id.
    const auto event_id = derive_overwatch_id("event", {account_ref, idempotency_key});

    auto scope = TRY(overwatch_work_events::AppendScope::begin(db));
    // Looked up inside the write scope, so that two appends with the same key cannot both find
    // nothing and both insert.
    if (auto held = TRY(find_work_event_by_idempotency_key(db, account_ref, idempotency_key))) {
        // A key stands for one exact request. The same event with another occurredAt, work or
        // authority is refused here and changes nothing.
        if (held->second != fingerprint)
            return fail("overwatch_idempotency_conflict: key was already used for a different event");
        auto snapshot = TRY(overwatch_work_events::current_work_snapshot(db, account_ref, held->first.work_id));
        // Needed although no event was added, because current_work_snapshot may have stored a
        // rebuilt fold.
        TRY(scope.commit());
        return AppendWorkEventResult{false, std::move(held->first), std::move(snapshot)};
    }

    // Read before the insert, which drops it.
    auto before = TRY(overwatch_work_events::read_stored_snapshot(db, account_ref, work_id));
    const auto received_at = format_overwatch_received_at(clock.now());
    // Taken after the lookup, so a repeated request uses up no number.
    const auto sequence = TRY(next_overwatch_sequence(db, account_ref, received_at));
    auto receipt = TRY(build_terminal_receipt(body, redactions, event_id, work_id, sequence));
    // A request without occurredAt is recorded as having happened when it was received, so both
    // times then hold the same text.
    WorkEventRecord record{.owner_account_ref = std::string(account_ref),
                           .work_id = work_id,
                           .event_id = event_id,
                           .idempotency_key = idempotency_key,
                           .local_sequence = sequence,
                           .occurred_at = request.occurred_at.value_or(received_at),
                           .received_at = received_at,
                           .event = body,
                           .authority_kind = authority.kind,
                           .authority_id = authority.id,
                           .redaction_count = redactions,
                           .terminal_receipt = std::move(receipt)};
    const std::optional<std::string> receipt_text =
        record.terminal_receipt ? std::optional(TerminalReceipt_write_json(*record.terminal_receipt)) : std::nullopt;
    // This insert fires the trigger that deletes the work's stored fold. event_kind repeats what
    // the payload says, so that the index by kind can be used. The fingerprint goes into
    // request_hash, where a later use of the key is compared with it.
    TRY(db.run("INSERT INTO overwatch_work_events (owner_account_ref, work_id, event_id, idempotency_key, "
               "local_sequence, occurred_at, received_at, event_kind, payload_json, authority_kind, authority_id, "
               "redaction_count, request_hash, terminal_receipt_json) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
               account_ref, work_id, event_id, idempotency_key, sequence, record.occurred_at, received_at,
               work_event_kind_name(body), WorkEventBody_write_json(body), work_enum_name(authority.kind),
               authority.id, static_cast<std::int64_t>(redactions), fingerprint, receipt_text));
    auto snapshot = TRY(overwatch_work_events::fold_appended_work_event(db, std::move(before), record));
    // The raised counter, the event and the new fold take effect together; a failure before this
    // point leaves none of them.
    TRY(scope.commit());
    return AppendWorkEventResult{true, std::move(record), std::move(snapshot)};
}

}  // namespace orvel
