#pragma once
// The phone's acknowledgement of a pulled page, and the receipt of a stream
// whose baseline was reset, with their JSON forms.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/ledger/continuity_receipts.h"

namespace orvel {

struct ContinuityAck {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string ack_id;
    std::string device_id;
    std::string stream_id;
    std::int64_t accepted_through_sequence = 0;
    std::vector<std::string> event_ids;
    ContinuityCursor cursor;
    std::vector<ContinuityGap> gaps;
};

struct ContinuityBaselineResetReceipt {
    std::string account_ref;
    std::string receipt_id;
    std::string stream_id;
    std::string status;
    std::int64_t prior_max_sequence = 0;
    std::int64_t archived_count = 0;
    std::int64_t abandoned_gap_count = 0;
    std::string reset_at;
};

// Compact text, the eleven members in declared order; empty lists are written.
std::string ContinuityAck_to_json_string(const ContinuityAck& ack);
// The same members as a value; its canonical text (members sorted) is what the signed request covers.
Result<nlohmann::ordered_json> ContinuityAck_serialize(const ContinuityAck& ack);

std::string ContinuityBaselineResetReceipt_to_json_string(const ContinuityBaselineResetReceipt& receipt);

}  // namespace orvel
