/*
 * Reads the event id recorded for the envelope's entity under this account and compares it with
 * the envelope's own; nothing is written, and a failed query is returned as an error, not as
 * false.
 */
#include "ombrel/bridges/continuity_entity_winner.h"

#include "core/database.h"

namespace orvel {

Result<bool> is_continuity_entity_winner(WorkspaceDatabase& db, std::string_view account_ref,
                                         const ContinuityEventEnvelope& envelope) {
    const auto winner = TRY(db.query_optional(
        "SELECT event_id FROM ombrel_continuity_entities\n"
        "                 WHERE owner_account_ref=?1 AND entity_id=?2",
        [](const db::Statement& row) { return row.column_text(0); }, account_ref, envelope.entity_id));
    return winner && *winner == envelope.event_id;
}

}  // namespace orvel
