/*
 * Writes an acknowledgement and a baseline reset receipt as JSON text, member by member in a fixed
 * order. The value form of an acknowledgement is parsed back from its text form, so both come from
 * one list of members and cannot drift apart.
 */
#include "ombrel/ledger/continuity_ack.h"

#include "core/json.h"
#include "core/json_record_writer.h"

namespace orvel {

std::string ContinuityAck_to_json_string(const ContinuityAck& ack) {
    // Each gap is already JSON when it joins the array, so the array goes in through raw; text
    // would quote it as a string.
    std::vector<std::string> gaps;
    for (const auto& gap : ack.gaps) gaps.push_back(ContinuityGap_write_json(gap));
    return JsonRecordWriter()
        .text("protocolId", ack.protocol_id)
        .integer("version", ack.version)
        .text("messageType", ack.message_type)
        .text("accountRef", ack.account_ref)
        .text("ackId", ack.ack_id)
        .text("deviceId", ack.device_id)
        .text("streamId", ack.stream_id)
        .integer("acceptedThroughSequence", ack.accepted_through_sequence)
        .text_list("eventIds", ack.event_ids)
        .raw("cursor", ContinuityCursor_write_json(ack.cursor))
        .raw("gaps", json_array_text(gaps))
        .finish();
}

// The error, if there is one, is the strict parser's refusal of the text just written.
Result<nlohmann::ordered_json> ContinuityAck_serialize(const ContinuityAck& ack) {
    return parse_json_strict_ordered(ContinuityAck_to_json_string(ack));
}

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
