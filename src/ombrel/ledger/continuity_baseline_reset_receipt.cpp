/*
 * Writes the reset receipt as one flat JSON object, names and times as text and counts as
 * integers; the reset code hands this text to the receipt store as the receipt's content.
 */
#include "ombrel/ledger/continuity_baseline_reset_receipt.h"

#include "core/json_record_writer.h"

namespace orvel {

std::string ContinuityBaselineResetReceipt_to_json_string(const ContinuityBaselineResetReceipt& receipt) {
    return JsonRecordWriter()
        .text("accountRef", receipt.account_ref)
        .text("receiptId", receipt.receipt_id)
        .text("streamId", receipt.stream_id)
        .text("status", receipt.status)
        .integer("priorMaxSequence", receipt.prior_max_sequence)
        .integer("archivedCount", receipt.archived_count)
        .integer("abandonedGapCount", receipt.abandoned_gap_count)
        .text("resetAt", receipt.reset_at)
        .finish();
}

}  // namespace orvel
