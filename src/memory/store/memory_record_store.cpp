/*
 * Opens the memory database, reads its records and decides what becomes of each incoming write. A
 * write is validated and hashed, then decided inside one immediate transaction as a replay, an
 * event collision, a rejection or an applied record. Outcomes other than a replay leave a
 * candidate row tied to a receipt, and that row lets a later resend be recognised. Whole-record
 * reads share one column list and row reader, and the write path compares records as stored, not
 * as display views.
 */
#include "memory/store/memory_record_store.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/private_folder.h"
#include "core/canonical_json.h"
#include "core/column_types.h"
#include "memory/memory_migrations.h"
#include "memory/store/memory_principals.h"
#include "memory/store/memory_record_validation.h"
#include "memory/store/memory_record_view.h"
#include "memory/store/memory_row_readers.h"

namespace orvel {

namespace {

// Queries that return whole records start with this list and hand their rows to
// read_memory_record_row, so a change of columns has to reach that reader too. Appended clauses
// bring their own leading space.
constexpr std::string_view kSelectMemoryRecordColumns =
    "SELECT memory_id, kind, title, markdown, data_json, tags_json, links_json, project_id, thread_id, "
    "provenance_json, confidence, fresh_until, assertion_state, correction_of, revision, tombstone, hlc_wall_time, "
    "hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at, "
    "field_classification FROM memory_records";

struct StoredCandidate {
    std::string record_json;
    std::optional<std::string> conflict_id;
    std::string receipt_id;
};

struct CollidingCandidate {
    std::string content_hash;
    std::string memory_id;
    std::int64_t revision = 0;
};

// A replay needs both the event id and the content hash to match. The same event id with another
// hash finds nothing here and is left for find_colliding_candidate.
Result<std::optional<StoredCandidate>> find_replayed_candidate(db::Connection& connection,
                                                               const MemoryRecord& record) {
    return connection.query_optional(
        "SELECT record_json, conflict_id, receipt_id FROM memory_event_candidates "
        "WHERE event_id = ?1 AND content_hash = ?2",
        [](const db::Statement& row) -> Result<StoredCandidate> {
            using namespace account_columns;
            return StoredCandidate{TRY(text(row, 0)), TRY(optional_text(row, 1)), TRY(text(row, 2))};
        },
        record.event_id, record.content_hash);
}

// An accepted candidate names the collision first, then the earliest, then the smallest hash.
Result<std::optional<CollidingCandidate>> find_colliding_candidate(db::Connection& connection,
                                                                   const MemoryRecord& record) {
    // The replay lookup has already missed, so a row found here holds the incoming event id under
    // a different hash. No disposition is filtered out: an event id seen only in a rejected
    // candidate still counts as used.
    return connection.query_optional(
        "SELECT content_hash, memory_id, revision FROM memory_event_candidates WHERE event_id = ?1 "
        "ORDER BY CASE WHEN disposition = 'accepted' THEN 0 ELSE 1 END, created_at ASC, content_hash ASC LIMIT 1",
        [](const db::Statement& row) -> Result<CollidingCandidate> {
            using namespace account_columns;
            return CollidingCandidate{TRY(text(row, 0)), TRY(text(row, 1)), TRY(integer(row, 2))};
        },
        record.event_id);
}

// Files the incoming record as a collision and leaves memory_records untouched. The receipt is
// made first because the collision row and the candidate row both store its id.
Result<MemoryWriteOutcome> record_event_collision(db::Connection& connection, const MemoryRecord& incoming,
                                                  const CollidingCandidate& found,
                                                  const std::optional<MemorySealedFieldEnvelope>& envelope) {
    const std::string rule(event_id_content_hash_collision_rule);
    const auto conflict_id =
        derive_digest_id("memory-conflict", {incoming.event_id, found.content_hash, incoming.content_hash, rule});
    const auto receipt = TRY(record_memory_receipt(
        connection, MemoryReceiptInput{.action = "memory.event_collision",
                                       .status = "conflict",
                                       .target_id = incoming.memory_id,
                                       .input_hash = incoming.content_hash,
                                       .output_hash = found.content_hash,
                                       .proof = nlohmann::json{{"conflictId", conflict_id},
                                                               {"eventId", incoming.event_id},
                                                               {"existingMemoryId", found.memory_id},
                                                               {"existingRevision", found.revision},
                                                               {"incomingRevision", incoming.revision},
                                                               {"rule", rule}},
                                       .created_at = incoming.updated_at}));
    TRY(connection.run(
        "INSERT INTO memory_event_collisions (conflict_id, event_id, existing_memory_id, existing_content_hash, "
        "incoming_memory_id, incoming_content_hash, incoming_revision, receipt_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        conflict_id, incoming.event_id, found.memory_id, found.content_hash, incoming.memory_id,
        incoming.content_hash, incoming.revision, receipt.receipt_id, incoming.updated_at));
    // With this row in place, a resend of the same event and hash is answered as a replay and adds
    // no second collision row.
    TRY(insert_memory_event_candidate(connection, incoming, collision_candidate_disposition, conflict_id,
                                      receipt.receipt_id));
    if (envelope) TRY(insert_memory_sealed_fields(connection, incoming, *envelope));
    return MemoryWriteOutcome{.conflict_id = conflict_id, .record = incoming, .receipt = receipt};
}

// What the write decided before the commit; the receipt is read back after it.
struct DecidedWrite {
    MemoryWriteOutcome outcome;
};

// Must run inside the caller's transaction, since the rows read here decide the rows written. The
// order is fixed: replay, collision, expected revision, then ranking, which still applies when the
// expected revision matched.
Result<DecidedWrite> decide_and_write(db::Connection& connection, const MemoryRecord& incoming,
                                      std::optional<std::int64_t> expected_revision,
                                      const std::optional<MemorySealedFieldEnvelope>& envelope) {
    // Comes before the revision check so that a retry gets an answer. Say a write expecting
    // revision 3 stored revision 4 and its reply was lost: the resend still expects 3, finds 4,
    // and would be rejected below.
    if (auto replayed = TRY(find_replayed_candidate(connection, incoming))) {
        auto record = TRY(MemoryRecord_deserialize(replayed->record_json));
        auto receipt = TRY(read_memory_receipt_by_id(connection, replayed->receipt_id));
        // The write paths here store a candidate only with the id of a receipt just made, so a
        // missing one is an error, not a reason to write afresh.
        if (!receipt) return fail("idempotent memory candidate receipt is missing");
        return DecidedWrite{{.idempotent = true,
                             .conflict_id = replayed->conflict_id,
                             .record = std::move(record),
                             .receipt = std::move(*receipt)}};
    }
    if (auto found = TRY(find_colliding_candidate(connection, incoming)))
        return DecidedWrite{TRY(record_event_collision(connection, incoming, *found, envelope))};

    std::optional<std::string> conflict_id;
    const auto stored = TRY(read_memory_record_by_id(connection, incoming.memory_id));
    if (!stored) {
        // No expected revision means no check, and 0 means the caller expects no record. With
        // nothing stored, 0 passes, while 2 is an error that leaves no conflict or candidate row
        // behind.
        if (expected_revision && *expected_revision != 0)
            return fail("memory record does not exist at the expected revision");
    } else {
        // Here a mismatch is an outcome rather than an error, so the conflict and the rejected
        // candidate get committed. An expected 0 against a stored revision 1 also ends here, which
        // keeps a create from overwriting a record.
        if (expected_revision && *expected_revision != stored->revision)
            return DecidedWrite{TRY(record_rejected_memory_write(connection, *stored, incoming, envelope,
                                                                 optimistic_revision_mismatch_rule))};
        const auto ranking = TRY(rank_memory_versions(*stored, incoming));
        if (ranking.winner == MemoryVersionWinner::held)
            return DecidedWrite{TRY(record_rejected_memory_write(connection, *stored, incoming, envelope,
                                                                 revision_hlc_device_event_rule))};
        // A winning record can still be logged as a conflict, and is then passed both as incoming
        // and as winner. Only the conflict id is kept; the outcome's receipt comes from
        // append_memory_event below.
        if (ranking.records_conflict)
            conflict_id = TRY(record_memory_conflict(connection, *stored, incoming, incoming,
                                                     revision_hlc_device_event_rule))
                              .conflict.conflict_id;
    }

    TRY(upsert_memory_record_with_version(connection, incoming));
    auto receipt = TRY(append_memory_event(connection, incoming));
    TRY(insert_memory_event_candidate(connection, incoming, accepted_candidate_disposition, conflict_id,
                                      receipt.receipt_id));
    if (envelope) TRY(insert_memory_sealed_fields(connection, incoming, *envelope));
    return DecidedWrite{
        {.applied = true, .conflict_id = conflict_id, .record = incoming, .receipt = std::move(receipt)}};
}

}  // namespace

Result<db::Connection> open_memory_database(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error) return fail("memory database path cannot be resolved: " + error.message());
    if (absolute.has_parent_path()) (void)platform::ensure_private_folder(absolute.parent_path());
    // NOMUTEX opens the connection without SQLite's own lock around it, so two threads must not
    // use one connection at the same time.
    auto connection = TRY(db::Connection::open(absolute, db::kDefaultOpenFlags | SQLITE_OPEN_NOMUTEX));
    // The busy timeout comes first so that switching a fresh file to WAL waits
    // for a concurrent opener instead of failing at once.
    TRY(connection.set_busy_timeout(5000));
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
    // on each open, before the migrations run.
    TRY(connection.execute("PRAGMA foreign_keys = ON;"));
    // Two openers of a new file can each hold a read lock while they both want
    // to write it (the WAL switch, the first schema version); SQLite then
    // refuses one at once instead of waiting. Both steps are idempotent, so the
    // refused opener tries again rather than failing its account switch.
    constexpr int memory_open_attempts = 50;
    for (int attempt = 1;; ++attempt) {
        auto prepared = connection.execute("PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON;");
        if (prepared) {
            auto migrated = migrate_memory_store(connection);
            if (migrated) return connection;
            // Moving the migration error into prepared lets the one check below decide on a retry
            // for both steps.
            prepared = std::unexpected(std::move(migrated).error());
        }
        // Errors that do not mention a locked database return at once. Attempts 1 to 49 are
        // followed by a 10 ms sleep and the 50th returns its error, so the pauses add up to about
        // 490 ms, besides SQLite's own waiting.
        if (attempt == memory_open_attempts || prepared.error().find("database is locked") == std::string::npos)
            return std::unexpected(std::move(prepared).error());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<std::vector<MemoryRecord>> select_memory_records(db::Connection& connection, bool include_tombstones) {
    return connection.query_all(std::string(kSelectMemoryRecordColumns) + " WHERE (?1 = 1 OR tombstone = 0)",
                                read_memory_record_row, include_tombstones);
}

std::vector<MemoryRecord> order_memory_records_for_listing(std::vector<MemoryRecord> records) {
    // These keys must match the ORDER BY of the SQL listings. Sorting before the views are made
    // keeps the order on stored values, as in SQL.
    std::ranges::stable_sort(records, [](const MemoryRecord& a, const MemoryRecord& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.memory_id < b.memory_id;
    });
    for (auto& record : records) record = project_memory_record_view(std::move(record));
    return records;
}

Result<std::vector<MemoryRecord>> list_memory_records(db::Connection& connection, bool include_tombstones) {
    return order_memory_records_for_listing(TRY(select_memory_records(connection, include_tombstones)));
}

Result<std::vector<MemoryRecord>> list_live_memory_records_with_id_prefix(db::Connection& connection,
                                                                          std::string_view prefix) {
    // Ids sort as bytes (the key's own collation), so the prefix's ids are those from the
    // prefix up to the prefix with its last byte raised; an empty prefix has no such bound.
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    // Gives the first string past the prefix's range: "ab" becomes "ac", and "a" followed by a
    // 0xFF byte, which was dropped above, becomes "b". The unsigned cast keeps bytes from 0x80 up
    // from counting as negative.
    if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    // "+" keeps the planner off the tombstone index, which would walk every live record.
    const std::string order = " AND +tombstone = 0 ORDER BY updated_at DESC, memory_id ASC";
    // Without an upper bound, an empty prefix matches every live record, and a prefix of only 0xFF
    // bytes still matches just the ids that begin with it, since nothing else sorts after them.
    auto records = end.empty() ? TRY(connection.query_all(std::string(kSelectMemoryRecordColumns) +
                                                              " WHERE memory_id >= ?1" + order,
                                                          read_memory_record_row, prefix))
                               : TRY(connection.query_all(std::string(kSelectMemoryRecordColumns) +
                                                              " WHERE memory_id >= ?1 AND memory_id < ?2" + order,
                                                          read_memory_record_row, prefix, end));
    for (auto& record : records) record = project_memory_record_view(std::move(record));
    return records;
}

// Rows come back as stored, without a display view. The CASE yields null for data that is not
// valid JSON, so such a row fails the type test instead of making json_extract raise an error.
Result<std::vector<MemoryRecord>> list_newest_profile_fact_records(db::Connection& connection, std::size_t limit) {
    // The conditions are the index's own, word for word, so the planner walks
    // it; INDEXED BY turns a mismatch into an error instead of a table scan.
    return connection.query_all(
        std::string(kSelectMemoryRecordColumns) +
            " INDEXED BY idx_memory_records_live_profile_facts "
            "WHERE tombstone = 0 AND field_classification = 'standard' AND assertion_state <> 'suppressed' "
            "AND CASE WHEN json_valid(data_json) THEN json_extract(data_json, '$.type') END = 'profile_fact' "
            "ORDER BY updated_at DESC, memory_id ASC LIMIT ?1",
        read_memory_record_row, static_cast<std::int64_t>(limit));
}

namespace {

// The node index's own condition, word for word, so the planner walks it.
constexpr std::string_view kLiveNodeRecords =
    " INDEXED BY idx_memory_records_live_nodes WHERE tombstone = 0 AND (field_classification <> 'standard' "
    "OR lower(CASE WHEN json_valid(data_json) THEN json_extract(data_json, '$.type') END) IS NOT 'message')";

}  // namespace

// A record that is not standard passes the shared filter whatever its data says. For a standard
// one, lower() makes "Message" count as a message, and IS NOT treats null as different from
// 'message', so data with no type or with invalid JSON still gives a node; with <> it would be
// dropped.
Result<std::vector<MemoryRecord>> list_newest_memory_node_records(db::Connection& connection, std::size_t limit) {
    auto records = TRY(connection.query_all(std::string(kSelectMemoryRecordColumns) + std::string(kLiveNodeRecords) +
                                                " ORDER BY updated_at DESC, memory_id ASC LIMIT ?1",
                                            read_memory_record_row, static_cast<std::int64_t>(limit)));
    for (auto& record : records) record = project_memory_record_view(std::move(record));
    return records;
}

Result<std::int64_t> count_memory_node_records(db::Connection& connection) {
    // Uses the listing's own clause without its limit, so the count can exceed what a limited
    // listing returns.
    return connection.query_scalar<std::int64_t>("SELECT count(*) FROM memory_records" +
                                                 std::string(kLiveNodeRecords));
}

Result<std::vector<MemoryRecord>> read_memory_record_views_by_ids(db::Connection& connection,
                                                                   const std::vector<std::string>& memory_ids) {
    if (memory_ids.empty()) return std::vector<MemoryRecord>{};
    // The ids travel as one JSON array in a single parameter, so the SQL text stays the same for
    // any number of ids. Tombstones are not filtered out.
    auto found = TRY(connection.query_all(
        std::string(kSelectMemoryRecordColumns) + " WHERE memory_id IN (SELECT value FROM json_each(?1))",
        read_memory_record_row, nlohmann::json(memory_ids).dump()));
    // Keys and pointers refer into found, which must not be changed or moved from until the loop
    // below is done.
    std::unordered_map<std::string_view, const MemoryRecord*> by_id;
    for (const auto& record : found) by_id.emplace(record.memory_id, &record);
    std::vector<MemoryRecord> records;
    records.reserve(memory_ids.size());
    // The caller's list drives the order, because the query promises none. For ids b, a, x, b with
    // x not stored, the result is b, a, b; that repeat is why records are not moved out of found.
    for (const auto& id : memory_ids)
        if (const auto at = by_id.find(id); at != by_id.end()) records.push_back(project_memory_record_view(*at->second));
    return records;
}

Result<std::optional<MemoryRecord>> read_memory_record_by_id(db::Connection& connection, std::string_view memory_id) {
    // Tombstones are returned too, and the write path relies on it: a write to a deleted id is
    // ranked against the tombstone instead of being taken for a new record.
    return connection.query_optional(std::string(kSelectMemoryRecordColumns) + " WHERE memory_id = ?1",
                                     read_memory_record_row, memory_id);
}

Result<std::optional<MemoryRecord>> read_memory_record_view_by_id(db::Connection& connection,
                                                                   std::string_view memory_id) {
    auto record = TRY(read_memory_record_by_id(connection, memory_id));
    if (record) record = project_memory_record_view(std::move(*record));
    return record;
}

Result<MemoryWriteOutcome> write_memory_record_to_store(db::Connection& connection,
                                                        std::optional<std::int64_t> expected_revision,
                                                        MemoryRecord record) {
    // Validation trims texts and sorts lists, so it has to come before the hash, or the hash would
    // describe a form that is not stored. Passing false refuses sensitive records, as this path
    // has no envelope for them.
    record = TRY(validate_memory_record(std::move(record), false));
    record.content_hash = TRY(compute_memory_record_content_hash(record));
    return persist_memory_record_write(connection, record, expected_revision, std::nullopt);
}

Result<MemoryWriteOutcome> persist_memory_record_write(db::Connection& connection, const MemoryRecord& record,
                                                       std::optional<std::int64_t> expected_revision,
                                                       const std::optional<MemorySealedFieldEnvelope>& envelope) {
    // Takes the write lock before the first read. If two writers both expect revision 3, the
    // second waits, then reads what the first one stored; with a later lock both could decide on
    // revision 3.
    auto transaction = TRY(db::Transaction::immediate(connection));
    // An error here returns before the commit. Collisions and lost rankings arrive as values
    // instead, so their rows are committed.
    auto decided = TRY(decide_and_write(connection, record, expected_revision, envelope));
    TRY(transaction.commit());

    auto outcome = std::move(decided.outcome);
    outcome.record = project_memory_record_view(std::move(outcome.record));
    // The write is already committed, so an error from here on does not undo it; a resend of the
    // same record is then matched as a replay.
    auto receipt = TRY(read_memory_receipt_by_id(connection, outcome.receipt.receipt_id));
    if (!receipt) return fail("memory write receipt is missing after candidate linkage");
    outcome.receipt = std::move(*receipt);
    return outcome;
}

Result<RecordedMemoryConflict> record_memory_conflict(db::Connection& connection, const MemoryRecord& stored,
                                                      const MemoryRecord& incoming, const MemoryRecord& winner,
                                                      std::string_view rule) {
    MemoryConflict conflict{
        .conflict_id = derive_digest_id("memory-conflict", {stored.memory_id, stored.event_id, incoming.event_id, rule}),
        .memory_id = stored.memory_id,
        .existing_event_id = stored.event_id,
        .incoming_event_id = incoming.event_id,
        .existing_revision = stored.revision,
        .incoming_revision = incoming.revision,
        .winner_event_id = winner.event_id,
        .rule = std::string(rule),
        .created_at = incoming.updated_at};
    TRY(connection.run(
        "INSERT INTO memory_conflicts (conflict_id, memory_id, existing_event_id, incoming_event_id, "
        "existing_revision, incoming_revision, winner_event_id, rule, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        conflict.conflict_id, conflict.memory_id, conflict.existing_event_id, conflict.incoming_event_id,
        conflict.existing_revision, conflict.incoming_revision, conflict.winner_event_id, conflict.rule,
        conflict.created_at));
    // When the incoming record won, input and output hash are both its own; when it lost, the
    // output hash is the stored record's.
    auto receipt = TRY(record_memory_receipt(
        connection, MemoryReceiptInput{.action = "memory.conflict",
                                       .status = "conflict",
                                       .target_id = stored.memory_id,
                                       .input_hash = incoming.content_hash,
                                       .output_hash = winner.content_hash,
                                       .proof = nlohmann::json{{"conflictId", conflict.conflict_id},
                                                               {"rule", conflict.rule},
                                                               {"winnerEventId", winner.event_id}},
                                       .created_at = incoming.updated_at}));
    return RecordedMemoryConflict{std::move(conflict), std::move(receipt)};
}

Result<MemoryWriteOutcome> record_rejected_memory_write(db::Connection& connection, const MemoryRecord& stored,
                                                        const MemoryRecord& incoming,
                                                        const std::optional<MemorySealedFieldEnvelope>& envelope,
                                                        std::string_view rule) {
    // The stored record is passed twice, as the existing side and as the winner. memory_records
    // stays untouched, and the outcome returns the stored record.
    auto recorded = TRY(record_memory_conflict(connection, stored, incoming, stored, rule));
    // Keeps the losing record and its event id, so a resend is found as a replay instead of adding
    // a second conflict.
    TRY(insert_memory_event_candidate(connection, incoming, conflict_candidate_disposition,
                                      recorded.conflict.conflict_id, recorded.receipt.receipt_id));
    if (envelope) TRY(insert_memory_sealed_fields(connection, incoming, *envelope));
    return MemoryWriteOutcome{
        .conflict_id = recorded.conflict.conflict_id, .record = stored, .receipt = std::move(recorded.receipt)};
}

}  // namespace orvel
