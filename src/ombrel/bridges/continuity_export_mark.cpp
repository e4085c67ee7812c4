/*
 * Keeps one row per account and stream that ties a source position and event id to the stream's
 * head at the time of writing. Reading hands the row back only while that head is still current,
 * and writing replaces it. Both create the table first, so neither depends on the other having
 * run. The commit form wraps the write in its own transaction for callers that have none open.
 */
#include "ombrel/bridges/continuity_export_mark.h"

#include "core/database.h"

namespace orvel {

namespace continuity_export_mark {

// Made on first use: the marks only spare work, so a workspace without them
// exports as it always did.
Status ensure_marks_table(WorkspaceDatabase& db) {
    return db.execute(R"sql(
CREATE TABLE IF NOT EXISTS ombrel_continuity_export_marks (
    owner_account_ref TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    source_position INTEGER NOT NULL,
    source_event_id TEXT NOT NULL,
    head_sequence INTEGER NOT NULL,
    head_content_hash TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(owner_account_ref, stream_id)
);
)sql");
}

}  // namespace continuity_export_mark

Result<std::optional<ContinuityExportMark>> read_continuity_export_mark(WorkspaceDatabase& db,
                                                                        std::string_view account_ref,
                                                                        std::string_view stream_id) {
    TRY(continuity_export_mark::ensure_marks_table(db));
    auto mark = TRY(db.query_optional(
        "SELECT source_position, source_event_id, head_sequence, head_content_hash FROM "
        "ombrel_continuity_export_marks WHERE owner_account_ref = ?1 AND stream_id = ?2",
        [](const db::Statement& row) {
            return ContinuityExportMark{row.column_int64(0), row.column_text(1),
                                        ContinuityStreamHead{row.column_int64(2), row.column_optional_text(3)}};
        },
        account_ref, stream_id));
    if (!mark) return mark;
    // Any append that does not also renew the mark retires it: a mark written at sequence 12 is
    // refused once the stream stands at 13. The caller then gets the same empty answer as when no
    // row exists.
    if (TRY(read_continuity_stream_head(db, account_ref, stream_id)) != mark->head)
        return std::optional<ContinuityExportMark>();
    return mark;
}

Status write_continuity_export_mark(WorkspaceDatabase& db, std::string_view account_ref, std::string_view stream_id,
                                    std::int64_t source_position, std::string_view source_event_id,
                                    const Clock& clock) {
    TRY(continuity_export_mark::ensure_marks_table(db));
    // Read after the caller's appends in the same transaction: a batch that moved the stream from
    // 12 to 15 must store 15, or the next read would refuse the mark.
    const auto head = TRY(read_continuity_stream_head(db, account_ref, stream_id));
    return db.run(
        "INSERT OR REPLACE INTO ombrel_continuity_export_marks (owner_account_ref, stream_id, source_position, "
        "source_event_id, head_sequence, head_content_hash, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        account_ref, stream_id, source_position, source_event_id, head.sequence, head.content_hash,
        now_rfc3339_utc(clock));
}

Status commit_continuity_export_mark(WorkspaceDatabase& db, const AccountAuthority& authority,
                                     std::string_view stream_id, std::int64_t source_position,
                                     std::string_view source_event_id, const Clock& clock) {
    auto transaction = TRY(db::Transaction::immediate(db));
    TRY(write_continuity_export_mark(db, authority.active_account_ref, stream_id, source_position, source_event_id,
                                     clock));
    // Checked after the write and before the commit, so a changed account returns early and the
    // dropped transaction takes the new mark with it.
    TRY(require_unchanged_account_authority(db, authority));
    return transaction.commit();
}

}  // namespace orvel
