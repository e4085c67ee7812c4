/*
 * Builds a readiness summary from the sync state with two empty arguments, then fills its gaps and
 * advertised streams in place from further database reads.
 */
#include "ombrel/sync/ombrel_sync_stream_details.h"

#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/ledger/continuity_sync_bookkeeping.h"
#include "ombrel/sync/ombrel_sync_documents.h"

namespace orvel {

Status attach_ombrel_sync_stream_details(WorkspaceDatabase& db, OmbrelSyncReadiness& readiness) {
    readiness.open_gaps = TRY(read_ombrel_continuity_gaps(db));
    const auto device_id = TRY(db.query_optional(
        "SELECT device_id FROM ombrel_installation_identity WHERE id = 'default'",
        [](const db::Statement& row) { return row.column_optional_text(0); }));
    readiness.advertised_stream_ids.clear();
    // The outer optional is empty without an identity row, the inner one when its device_id is
    // null; either way the list stays cleared.
    if (device_id && *device_id)
        readiness.advertised_stream_ids = TRY(enumerate_continuity_streams(db, **device_id));
    return {};
}

Result<OmbrelSyncReadiness> read_ombrel_sync_summary(WorkspaceDatabase& db) {
    auto summary = build_ombrel_sync_readiness(TRY(read_ombrel_sync_state(db)), {}, {});
    TRY(attach_ombrel_sync_stream_details(db, summary));
    return summary;
}

}  // namespace orvel
