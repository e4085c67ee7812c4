/*
 * Appends one receipt row per call, after turning the proof into canonical JSON text, so a proof
 * that cannot be serialized leaves no row behind.
 */
#include "scheduler/scheduler_receipts.h"

#include "core/canonical_json.h"
#include "core/ids.h"

namespace orvel {

Status record_scheduler_receipt(WorkspaceDatabase& db, const Clock& clock, std::string_view schedule_id,
                                const std::optional<std::string>& run_id, std::int64_t owner, std::string_view kind,
                                std::string_view status, std::string_view summary, const nlohmann::json& proof) {
    const auto proof_text = canonical_json_text(proof);
    if (!proof_text) return fail("Unable to store the scheduler receipt.");
    // The values bind by position and must keep the order of the column list. An empty run_id
    // suits a receipt about the schedule itself, as that column may be null.
    const auto stored = db.run(
        "INSERT INTO scheduler_receipts (receipt_id, schedule_id, run_id, owner_account_id, kind, status, summary, "
        "proof_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        "schedule.receipt." + new_uuid_v4_hex(), schedule_id, run_id, owner, kind, status, summary, *proof_text,
        now_rfc3339_utc(clock));
    if (!stored) return fail("Unable to store the scheduler receipt.");
    return {};
}

}  // namespace orvel
