/*
 * Applies whole-record writes to the artifact tables and reads records back, one owner at a time.
 * A write passes owner and hash checks, then decide_write loads the stored row and inserts,
 * updates, reports a repeat or records a conflict, with incoming_artifact_wins ranking the two
 * sides. The table changes must share one transaction with that load, or another writer could
 * change the row between decision and write. A conflict is a successful outcome, not an error, so
 * apply_artifact_write commits its row.
 */
#include "artifacts/artifact_writes.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_owner.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/time.h"

namespace orvel::artifacts {

namespace {

const std::string kSelectRecord = fmt::format(
    "SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 AND artifact_id = ?2", kArtifactRecordColumns);
const std::string kListRecords = fmt::format(
    "SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 AND (?2 = 1 OR tombstone = 0) "
    "ORDER BY project_id, title, artifact_id",
    kArtifactRecordColumns);

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

Status check_content_hash(const ArtifactRecord& record) {
    if (TRY(compute_artifact_content_hash(record)) != record.content_hash)
        return fail("artifact content hash does not match canonical mutable content");
    return {};
}

// Blank ids and titles are refused, but the record itself is not trimmed, so surrounding spaces
// are stored as given. Revisions start at 1, which leaves 0 free to mean "not stored yet" in an
// expected revision.
Status validate_record(const ArtifactRecord& record, std::string_view owner) {
    if (trim_unicode_whitespace(record.artifact_id).empty() || trim_unicode_whitespace(record.title).empty() ||
        record.revision < 1 || !is_hex_digest(record.content_hash))
        return fail("artifact record has invalid required identity, revision, title, or content hash");
    for (const auto& block : record.blocks)
        if (trim_unicode_whitespace(block.block_id).empty()) return fail("artifact blocks must retain non-empty block ids");
    if (!record.owner_account_ref) return fail("artifact owner does not match authenticated account");
    TRY(validate_artifact_owner_account_ref(*record.owner_account_ref));
    if (*record.owner_account_ref != owner) return fail("artifact owner does not match authenticated account");
    return check_content_hash(record);
}

Result<ArtifactWriteOutcome> decide_write(ArtifactStore& store, const std::string& owner,
                                          const ArtifactWriteRequest& request) {
    const auto& incoming = request.record;
    const auto stored = TRY(load_artifact_record(store, incoming.artifact_id, owner));
    if (!stored) {
        // An absent expected revision or 0 fits a new artifact; expecting 3 when nothing is stored
        // is refused. The record goes in at its own revision, which need not be 1.
        if (request.expected_revision && *request.expected_revision != 0)
            return fail("artifact does not exist at the expected revision");
        TRY(persist_artifact_record(store, owner, incoming));
        return ArtifactWriteOutcome{true, false, std::nullopt, incoming};
    }
    if (!request.expected_revision && !request.expected_content_hash)
        return fail("updates require an expected revision or content hash");
    // When both expectations are given, both must hold. If 4 is expected and 5 is stored, the
    // stored record stays and the incoming one is kept only in the conflict, even at revision 9,
    // because the ranking below is not consulted.
    if ((request.expected_revision && *request.expected_revision != stored->revision) ||
        (request.expected_content_hash && *request.expected_content_hash != stored->content_hash))
        return record_artifact_conflict(store, owner, *stored, incoming, kOptimisticCheckFailed, false);
    // A repeat of the stored state returns it without touching a table. This must come before the
    // ranking, where equal hashes make a live incoming record lose and would log a conflict of a
    // record with itself.
    if (incoming.revision == stored->revision && stored->content_hash.size() == 64 &&
        stored->content_hash == incoming.content_hash)
        return ArtifactWriteOutcome{false, true, std::nullopt, *stored};
    if (incoming_artifact_wins(*stored, incoming)) {
        // A higher revision is a plain successor. Past this test the revisions are equal, as
        // incoming_artifact_wins never accepts a lower one, so the win came from a tombstone or a
        // greater hash and the replacement is also recorded as a conflict.
        if (stored->revision < incoming.revision) {
            TRY(persist_artifact_record(store, owner, incoming));
            return ArtifactWriteOutcome{true, false, std::nullopt, incoming};
        }
        auto copy = incoming;
        // persist_artifact_record writes conflict_state from the record it is given, so the
        // unchanged incoming state would overwrite the mark that record_artifact_conflict sets on
        // the row.
        copy.conflict_state = "conflicted";
        auto outcome = TRY(record_artifact_conflict(store, owner, *stored, copy, kRevisionHashOrder, true));
        TRY(persist_artifact_record(store, owner, copy));
        return ArtifactWriteOutcome{true, false, std::move(outcome.conflict_id), std::move(copy)};
    }
    return record_artifact_conflict(store, owner, *stored, incoming, kRevisionHashOrder, false);
}

}  // namespace

Result<std::optional<ArtifactRecord>> load_artifact_record(ArtifactStore& store, std::string_view artifact_id,
                                                           const ArtifactOwner& owner) {
    const auto checked = TRY(require_artifact_owner(owner));
    auto statement = TRY(store.connection.prepare_cached(kSelectRecord));
    return query_single_artifact_record(statement, checked, artifact_id);
}

Result<std::vector<ArtifactRecord>> list_artifact_records(ArtifactStore& store, bool include_tombstones,
                                                          const ArtifactOwner& owner) {
    const auto checked = TRY(require_artifact_owner(owner));
    return store.connection.query_all(kListRecords, read_artifact_record_row, checked,
                                      static_cast<std::int64_t>(include_tombstones ? 1 : 0));
}

Result<ArtifactRecordPage> list_newest_artifact_records(ArtifactStore& store, const ArtifactOwner& owner,
                                                        std::uint64_t offset, std::uint64_t limit) {
    const auto checked = TRY(require_artifact_owner(owner));
    // SQLite takes signed 64-bit values. A larger limit would turn negative in the cast, and a
    // negative LIMIT means no limit at all, so both values are capped first.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The counts cover all of the owner's records, whatever the page. An offset past the end gives
    // no records but still both counts.
    ArtifactRecordPage page;
    TRY(store.connection.query_all(
        "SELECT tombstone <> 0, count(*) FROM artifact_records WHERE owner_account_ref = ?1 GROUP BY 1",
        [&](const db::Statement& row) {
            (row.column_int64(0) ? page.deleted_count : page.active_count) =
                static_cast<std::uint64_t>(row.column_int64(1));
            return 0;
        },
        checked));
    // The order is found over the owner index alone; only the page's rows are read whole.
    page.records = TRY(store.connection.query_all(
        fmt::format("SELECT {} FROM artifact_records WHERE owner_account_ref = ?1 AND artifact_id IN "
                    "(SELECT artifact_id FROM artifact_records WHERE owner_account_ref = ?1 "
                    "ORDER BY updated_at DESC, artifact_id ASC LIMIT ?2 OFFSET ?3) "
                    "ORDER BY updated_at DESC, artifact_id ASC",
                    kArtifactRecordColumns),
        read_artifact_record_row, checked, static_cast<std::int64_t>(std::min(limit, most)),
        static_cast<std::int64_t>(std::min(offset, most))));
    return page;
}

Result<ArtifactWriteOutcome> apply_artifact_write(ArtifactStore& store, ArtifactWriteRequest request,
                                                  const ArtifactOwner& owner) {
    const auto checked = TRY(require_artifact_owner(owner));
    auto& record = request.record;
    // Owner and hash are tested before the transaction begins, so a foreign owner or a wrong hash
    // is refused without taking the write lock.
    if (record.owner_account_ref && *record.owner_account_ref != checked)
        return fail("artifact owner substitution was rejected");
    TRY(check_content_hash(record));

    // An immediate transaction takes SQLite's write lock at once, so no other connection can write
    // between the load in decide_write and the change based on it.
    auto transaction = db::Transaction::immediate(store.connection);
    if (!transaction) return fail("unable to begin artifact write: " + transaction.error());
    // Any failure from here on leaves the transaction to roll back as it is dropped.
    auto outcome = TRY(apply_artifact_write_in_transaction(store, std::move(request), owner));
    if (auto committed = transaction->commit(); !committed)
        return fail("unable to commit artifact write: " + committed.error());
    return outcome;
}

Result<ArtifactWriteOutcome> apply_artifact_write_in_transaction(ArtifactStore& store, ArtifactWriteRequest request,
                                                                 const ArtifactOwner& owner) {
    const auto checked = TRY(require_artifact_owner(owner));
    auto& record = request.record;
    if (record.owner_account_ref && *record.owner_account_ref != checked)
        return fail("artifact owner substitution was rejected");
    TRY(check_content_hash(record));
    // A request may leave the owner out. It is filled in here, before validate_record, which
    // refuses a record without one.
    record.owner_account_ref = checked;
    TRY(validate_record(record, checked));
    return decide_write(store, checked, request);
}

Result<ArtifactWriteOutcome> tombstone_stored_artifact(ArtifactStore& store, std::string_view artifact_id,
                                                       std::int64_t expected_revision, std::string_view updated_at,
                                                       const ArtifactOwner& owner) {
    TRY(require_artifact_owner(owner));
    auto loaded = TRY(load_artifact_record(store, artifact_id, owner));
    if (!loaded) return fail("artifact was not found for the active account");
    auto tombstone = *loaded;
    tombstone.revision = TRY(next_artifact_revision(loaded->revision));
    tombstone.tombstone = true;
    tombstone.updated_at = std::string(updated_at);
    // Computed after the field changes, so that it agrees with what check_content_hash computes
    // from the finished record.
    tombstone.content_hash = TRY(compute_artifact_content_hash(tombstone));
    // The caller's revision and the loaded hash must both match the row found inside the
    // transaction. With 7 expected and 7 stored, the tombstone goes in at 8; with 8 already
    // stored, the check fails and a conflict is recorded.
    return apply_artifact_write(store, {std::move(tombstone), expected_revision, loaded->content_hash}, owner);
}

Status persist_artifact_record(ArtifactStore& store, std::string_view owner, const ArtifactRecord& record) {
    if (!record.owner_account_ref || *record.owner_account_ref != owner)
        return fail("artifact persistence owner binding is invalid");
    // The update list leaves out created_at, so a replaced row keeps the creation time of its
    // first insert while the other columns outside the key take the new values.
    TRY(store.connection.run(
        "INSERT INTO artifact_records (owner_account_ref, artifact_id, kind, title, project_id, tags_json, "
        "document_type, blocks_json, provenance_json, authoring_agent_id, local_path, blob_id, content_hash, "
        "revision, tombstone, conflict_state, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
        "ON CONFLICT (owner_account_ref, artifact_id) DO UPDATE SET kind = excluded.kind, title = excluded.title, "
        "project_id = excluded.project_id, tags_json = excluded.tags_json, document_type = excluded.document_type, "
        "blocks_json = excluded.blocks_json, provenance_json = excluded.provenance_json, "
        "authoring_agent_id = excluded.authoring_agent_id, local_path = excluded.local_path, "
        "blob_id = excluded.blob_id, content_hash = excluded.content_hash, revision = excluded.revision, "
        "tombstone = excluded.tombstone, conflict_state = excluded.conflict_state, updated_at = excluded.updated_at",
        owner, record.artifact_id, ArtifactKind_write_json(record.kind), record.title, record.project_id,
        artifact_tags_write_json(record.tags), record.document_type, artifact_blocks_write_json(record.blocks),
        ArtifactProvenance_write_json(record.provenance), record.authoring_agent_id, record.local_path, record.blob_id,
        record.content_hash, record.revision, static_cast<std::int64_t>(record.tombstone ? 1 : 0),
        record.conflict_state, record.created_at, record.updated_at));
    // A revision row that collides with a stored one is left out and the stored one stays. Its
    // created_at takes the record's updated_at, so it dates this state and not the artifact.
    return store.connection.run(
        "INSERT OR IGNORE INTO artifact_revisions (owner_account_ref, artifact_id, revision, content_hash, "
        "record_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        owner, record.artifact_id, record.revision, record.content_hash, ArtifactRecord_write_json(record),
        record.updated_at);
}

Result<ArtifactWriteOutcome> record_artifact_conflict(ArtifactStore& store, std::string_view owner,
                                                      const ArtifactRecord& stored, const ArtifactRecord& incoming,
                                                      std::string_view rule, bool incoming_wins) {
    if (stored.owner_account_ref != std::optional<std::string>(owner) ||
        incoming.owner_account_ref != std::optional<std::string>(owner))
        return fail("artifact conflict owner binding is invalid");
    // The id depends only on the artifact, the incoming revision and the two hashes, not on the
    // time, so the same losing write sent again gets the same id.
    auto conflict_id =
        artifact_conflict_id(stored.artifact_id, incoming.revision, stored.content_hash, incoming.content_hash);
    const auto& winner_hash = incoming_wins ? incoming.content_hash : stored.content_hash;
    // A conflict recorded before, open or resolved, is kept as it is.
    TRY(store.connection.run(
        "INSERT OR IGNORE INTO artifact_conflicts (owner_account_ref, conflict_id, artifact_id, incoming_revision, "
        "existing_hash, incoming_hash, winner_hash, rule, created_at, incoming_record_json, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'open')",
        owner, conflict_id, stored.artifact_id, incoming.revision, stored.content_hash, incoming.content_hash,
        winner_hash, rule, now_rfc3339_utc_millis(), ArtifactRecord_write_json(incoming)));
    TRY(mark_artifact_record_conflicted(store, owner, stored.artifact_id));
    return ArtifactWriteOutcome{false, false, std::move(conflict_id), stored};
}

// Changes only the flag: revision, content hash and updated_at stay, and no revision row is added.
Status mark_artifact_record_conflicted(ArtifactStore& store, std::string_view owner, std::string_view artifact_id) {
    return store.connection.run(
        "UPDATE artifact_records SET conflict_state = 'conflicted' WHERE owner_account_ref = ?1 AND artifact_id = ?2",
        owner, artifact_id);
}

bool incoming_artifact_wins(const ArtifactRecord& stored, const ArtifactRecord& incoming) {
    // Tested before the stored tombstone, so of two tombstones at revision 5 the incoming one wins
    // whatever the hashes.
    if (incoming.tombstone && incoming.revision >= stored.revision) return true;
    // Keeps the hash order from reviving a deleted artifact: against a tombstone at 5, a live
    // record at 5 loses and one at 6 wins.
    if (stored.tombstone) return incoming.revision > stored.revision;
    if (incoming.revision != stored.revision) return incoming.revision > stored.revision;
    // For two live records the choice depends on the pair and not on which came first, so stores
    // that rank them in opposite order settle on the same one.
    return incoming.content_hash > stored.content_hash;
}

std::string artifact_conflict_id(std::string_view artifact_id, std::int64_t incoming_revision,
                                 std::string_view stored_hash, std::string_view incoming_hash) {
    const auto digest =
        sha256_hex(fmt::format("{}:{}:{}:{}", artifact_id, incoming_revision, stored_hash, incoming_hash));
    return "conflict.artifact." + digest.substr(0, 24);
}

Result<std::int64_t> next_artifact_revision(std::int64_t revision) {
    // Tested before adding, because signed overflow is undefined in C++.
    if (revision == std::numeric_limits<std::int64_t>::max())
        return fail("artifact revision cannot be raised past 9223372036854775807");
    return revision + 1;
}

}  // namespace orvel::artifacts
