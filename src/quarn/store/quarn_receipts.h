#pragma once
// Quarn receipts: append-only audit rows whose summary and proof live only in
// the sealed payload; the plain columns hold "[sealed]" and "{}".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

// Runs inside the caller's transaction when there is one.
Result<QuarnReceiptRecord> insert_quarn_receipt(QuarnStore& store, const std::optional<std::string>& run_id,
                                                const std::optional<std::string>& tool_call_id, std::string_view kind,
                                                std::string_view status, std::string_view summary,
                                                const nlohmann::json& proof);

// Ordered by created_at, then receipt_id; a database failure is its text alone.
Result<std::vector<QuarnReceiptRecord>> list_quarn_run_receipts(QuarnStore& store, std::string_view run_id);

// The owner's 50 newest receipts, by created_at then receipt_id, both descending.
Result<std::vector<QuarnReceiptRecord>> list_recent_quarn_receipts(QuarnStore& store);

}  // namespace orvel
