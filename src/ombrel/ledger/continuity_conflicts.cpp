/*
 * Writes a conflict receipt as JSON and keeps that text sealed in a row keyed by account and
 * conflict id. The upsert looks up any existing row before sealing, because the revision used in
 * the binding must be the one the row will hold afterwards. The kind and the receipt's own detail
 * have no plain column, so they can be recovered only from the sealed text.
 */
#include "ombrel/ledger/continuity_conflicts.h"

#include "account/account_authority.h"
#include "core/canonical_json.h"
#include "core/json_record_writer.h"
#include "ombrel/crypto/continuity_field_bindings.h"

namespace orvel {

Result<std::string> ContinuityConflictReceipt_write_json(const ContinuityConflictReceipt& receipt) {
    // Detail is rendered first and then inserted raw, so it appears as nested JSON and not as an
    // escaped string.
    const auto detail = TRY(canonical_json_text(receipt.detail));
    return JsonRecordWriter()
        .text("conflictId", receipt.conflict_id)
        .text("kind", receipt.kind)
        .text("entityId", receipt.entity_id)
        .integer("revision", receipt.revision)
        .text_list("candidateEventIds", receipt.candidate_event_ids)
        .text("winnerEventId", receipt.winner_event_id)
        .text("rule", receipt.rule)
        .boolean("retained", receipt.retained)
        .raw("detail", detail)
        .finish();
}

nlohmann::json build_rejected_envelope_detail(const ContinuityEventEnvelope& envelope) {
    return nlohmann::json{{"rejected", true},
                          {"rejectedEnvelope", canonicalize_json_value(ContinuityEventEnvelope_to_json_value(envelope))}};
}

Status upsert_continuity_conflict(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                  const ContinuityConflictReceipt& receipt, std::string_view created_at) {
    const auto authority = TRY(require_account_authority(db));
    const auto text = TRY(ContinuityConflictReceipt_write_json(receipt));
    // A repeated id keeps its first revision, and readers open the detail under
    // the row's revision: seal under that one, not the receipt's.
    const auto stored_revision = TRY(db.query_optional(
        "SELECT revision FROM ombrel_continuity_conflicts WHERE owner_account_ref = ?1 AND conflict_id = ?2",
        [](const db::Statement& row) { return row.column<std::int64_t>(0); }, authority.active_account_ref,
        receipt.conflict_id));
    // If the row was first stored with revision 3 and this receipt carries 5, the text is sealed
    // under 3 and the column stays 3, while the sealed JSON itself says 5. Adding revision to the
    // update list below would break that match.
    auto binding = conflict_detail_binding(receipt.conflict_id, stored_revision.value_or(receipt.revision));
    binding.account_ref = authority.active_account_ref;
    const auto sealed = TRY(seal_field_at_rest(db, data_keys, binding, text));
    const auto candidates = TRY(canonical_json_text(nlohmann::json(receipt.candidate_event_ids)));
    // Since created_at is among the updated columns, it holds the time of the latest write for
    // this conflict id and not of the first.
    return db.run(
        "INSERT INTO ombrel_continuity_conflicts (owner_account_ref, conflict_id, entity_id, revision, "
        "candidate_event_ids_json, winner_event_id, rule, retained, detail_json, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT (owner_account_ref, conflict_id) DO UPDATE SET winner_event_id = excluded.winner_event_id, "
        "rule = excluded.rule, detail_json = excluded.detail_json, created_at = excluded.created_at",
        authority.active_account_ref, receipt.conflict_id, receipt.entity_id, receipt.revision, candidates,
        receipt.winner_event_id, receipt.rule, receipt.retained, sealed, created_at);
}

}  // namespace orvel
