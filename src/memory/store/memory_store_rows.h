#pragma once
// The row writers of a memory record write and the store's receipt writer and
// reader. They run inside the caller's transaction and never begin, commit or
// roll back; the first failing statement's text is returned.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/database.h"
#include "core/result.h"
#include "memory/cipher/memory_field_cipher.h"
#include "memory/store/memory_record.h"
#include "memory/store/memory_side_records.h"

namespace orvel {

using MemorySealedFieldEnvelope = MemoryCipherEnvelope;

inline constexpr std::string_view accepted_candidate_disposition = "accepted";
inline constexpr std::string_view conflict_candidate_disposition = "conflict";
inline constexpr std::string_view collision_candidate_disposition = "event_id_collision";

// Canonical JSON texts as the rows store them.
Result<std::string> value_canonical_json_text(const nlohmann::json& value);
Result<std::string> text_list_canonical_json_text(const std::vector<std::string>& texts);

// The memory_records row (created_at of the first version kept) and one version row.
Status upsert_memory_record_with_version(db::Connection& connection, const MemoryRecord& record);
// The continuity event of the record, its receipt and its memory_events row.
Result<MemoryReceipt> append_memory_event(db::Connection& connection, const MemoryRecord& record);
Status insert_memory_event_candidate(db::Connection& connection, const MemoryRecord& record,
                                     std::string_view disposition, const std::optional<std::string>& conflict_id,
                                     std::string_view receipt_id);
Status insert_memory_sealed_fields(db::Connection& connection, const MemoryRecord& record,
                                   const MemorySealedFieldEnvelope& envelope);

struct MemoryReceiptInput {
    std::string_view action;
    std::string_view status;
    std::string_view target_id;
    std::string_view input_hash;
    std::optional<std::string> output_hash;
    nlohmann::json proof;
    std::string_view created_at;
};
// The receipt id is a digest of action, status, target, hashes and time, so the
// same receipt written twice fails on the key.
std::string derive_memory_receipt_id(const MemoryReceiptInput& input);
Result<MemoryReceipt> record_memory_receipt(db::Connection& connection, const MemoryReceiptInput& input);
// As above, but a receipt already stored under the same id is read back instead
// of failing: reads may repeat within one time stamp.
Result<MemoryReceipt> record_or_reuse_memory_receipt(db::Connection& connection, const MemoryReceiptInput& input);
// The receipt with its proof projected; nothing when no row has the id.
Result<std::optional<MemoryReceipt>> read_memory_receipt_by_id(db::Connection& connection, std::string_view receipt_id);

}  // namespace orvel
