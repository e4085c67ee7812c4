#pragma once
// The receipt of a stream whose baseline was reset: what was archived and
// abandoned, and when. Returned to the front end and kept as its text.
#include <cstdint>
#include <string>

namespace orvel {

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

// Compact text, the eight members in declared order.
std::string ContinuityBaselineResetReceipt_to_json_string(const ContinuityBaselineResetReceipt& receipt);

}  // namespace orvel
