#pragma once
// What continuity sync reports back: the receipt of one push, the gaps it saw
// and the conflicts it recorded, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/ledger/continuity_conflicts.h"

namespace orvel {

class JsonTextReader;

struct ContinuityGap {
    std::string account_ref;  // never written
    std::string stream_id;
    std::int64_t expected_sequence = 0;
    std::int64_t observed_sequence = 0;
    std::int64_t missing_from = 0;
    std::int64_t missing_through = 0;

    bool operator==(const ContinuityGap&) const = default;
};

struct ContinuityAppendReceipt {
    std::string account_ref;
    std::string receipt_id;
    std::string request_id;
    std::string trusted_device_id;
    std::string stream_id;
    std::string status;
    std::vector<std::string> accepted_event_ids;
    std::vector<std::string> replayed_event_ids;
    std::vector<ContinuityGap> gaps;
    std::vector<ContinuityConflictReceipt> conflicts;
    bool baseline_adopted = false;
    std::optional<std::int64_t> adopted_sequence;
    std::string created_at;

    bool operator==(const ContinuityAppendReceipt&) const = default;
};

// "gap-detected", "accepted-with-conflicts", "conflict", "accepted" or "replayed".
std::string continuity_append_status(const ContinuityAppendReceipt& receipt);
// "accepted", "replayed" and "accepted-with-conflicts": the outcomes whose
// receipt is kept under the push's Idempotency-Key.
bool is_settled_continuity_append_status(std::string_view status);

std::string ContinuityGap_write_json(const ContinuityGap& gap);
// Compact text, members in declaration order.
Result<std::string> ContinuityAppendReceipt_write_json(const ContinuityAppendReceipt& receipt);

Result<ContinuityGap> ContinuityGap_deserialize(JsonTextReader& reader);
Result<ContinuityConflictReceipt> ContinuityConflictReceipt_deserialize(JsonTextReader& reader);
Result<ContinuityConflictReceipt> ContinuityConflictReceipt_deserialize(std::string_view text);
Result<ContinuityAppendReceipt> ContinuityAppendReceipt_deserialize(std::string_view text);

}  // namespace orvel
