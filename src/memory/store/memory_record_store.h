#pragma once
// The per-account memory database: opening it, reading its records, and the one
// write path every memory record takes (validated, content-hashed, and decided
// against the store in one immediate transaction).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "memory/store/memory_command_inputs.h"
#include "memory/store/memory_record.h"
#include "memory/store/memory_side_records.h"
#include "memory/store/memory_store_rows.h"

namespace orvel {

// Creates the file when missing; busy timeout 5 s, foreign keys, WAL, secure
// delete, then the schema migrations. No connection survives a failure.
Result<db::Connection> open_memory_database(const std::filesystem::path& path);

// Every stored record (tombstones when asked), as stored, in table order.
Result<std::vector<MemoryRecord>> select_memory_records(db::Connection& connection, bool include_tombstones);
// Newest updatedAt first, then memoryId; each shown through its display view.
Result<std::vector<MemoryRecord>> list_memory_records(db::Connection& connection, bool include_tombstones);
// The order and view of the listing above, for records already selected: it needs
// no connection, so a caller can do it after letting go of what guards the store.
std::vector<MemoryRecord> order_memory_records_for_listing(std::vector<MemoryRecord> records);
// The live records whose id starts with `prefix`, in the order and view of the
// listing above, read through the id's index without touching any other record.
Result<std::vector<MemoryRecord>> list_live_memory_records_with_id_prefix(db::Connection& connection,
                                                                          std::string_view prefix);
// The first `limit` live records of the listing above that are profile facts
// (standard, not suppressed, data "type" "profile_fact"), read through their
// index without touching any other record.
Result<std::vector<MemoryRecord>> list_newest_profile_fact_records(db::Connection& connection, std::size_t limit);
// The live records the memory graph shows as nodes (not a message once seen
// through their display view), newest updatedAt first, then memoryId; each
// through its display view. Read through their own index, at most `limit`.
Result<std::vector<MemoryRecord>> list_newest_memory_node_records(db::Connection& connection, std::size_t limit);
Result<std::int64_t> count_memory_node_records(db::Connection& connection);
// The display views of the records with these ids, in the order given; an
// id without a record is left out.
Result<std::vector<MemoryRecord>> read_memory_record_views_by_ids(db::Connection& connection,
                                                                   const std::vector<std::string>& memory_ids);
Result<std::optional<MemoryRecord>> read_memory_record_by_id(db::Connection& connection, std::string_view memory_id);
Result<std::optional<MemoryRecord>> read_memory_record_view_by_id(db::Connection& connection,
                                                                   std::string_view memory_id);

// The plain write of a standard record; its contentHash is recomputed.
Result<MemoryWriteOutcome> write_memory_record_to_store(db::Connection& connection,
                                                        std::optional<std::int64_t> expected_revision,
                                                        MemoryRecord record);
// The transaction itself, for a validated record whose contentHash is set. With
// an envelope, every candidate row it inserts gets its sealed row beside it.
Result<MemoryWriteOutcome> persist_memory_record_write(db::Connection& connection, const MemoryRecord& record,
                                                       std::optional<std::int64_t> expected_revision,
                                                       const std::optional<MemorySealedFieldEnvelope>& envelope);

struct RecordedMemoryConflict {
    MemoryConflict conflict;
    MemoryReceipt receipt;
};
// Inside the caller's transaction: the conflict row of stored against incoming and its receipt.
Result<RecordedMemoryConflict> record_memory_conflict(db::Connection& connection, const MemoryRecord& stored,
                                                      const MemoryRecord& incoming, const MemoryRecord& winner,
                                                      std::string_view rule);
// Inside the caller's transaction: the trace of an incoming record that lost.
Result<MemoryWriteOutcome> record_rejected_memory_write(db::Connection& connection, const MemoryRecord& stored,
                                                        const MemoryRecord& incoming,
                                                        const std::optional<MemorySealedFieldEnvelope>& envelope,
                                                        std::string_view rule);

}  // namespace orvel
