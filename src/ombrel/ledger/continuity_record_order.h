#pragma once
// Small record routines of the ledger's stored forms, for the message read
// model and the blob manifest reader: the display order of
// contact and agent projection records, and the byte length a blob manifest
// of an older phone gives as "totalBytes".
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

// Whether `a` comes before `b`: by "displayName" (else "entityId") with ASCII
// letters lower-cased, compared by bytes; equal keys by the "entityId" texts as
// stored. Members that are not strings count as empty.
bool continuity_record_display_order(const nlohmann::json& a, const nlohmann::json& b);
// A stable sort in that order.
void sort_json_records_by_display_name(std::vector<nlohmann::json>& records);

// A byte length already found is kept; otherwise the manifest's "totalBytes"
// when it is a JSON integer within the signed 64-bit range (negative ones too).
std::optional<std::int64_t> read_continuity_total_bytes_fallback(std::optional<std::int64_t> found,
                                                                 const nlohmann::json& manifest);

}  // namespace orvel
