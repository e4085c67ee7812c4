#pragma once
// The shipped SQL text of each memory schema version. A released text never
// changes: its SHA-256 is what the ledger of every existing database holds.
#include <array>
#include <string_view>

namespace orvel {

extern const std::string_view memory_schema_version_1;
extern const std::string_view memory_schema_version_2;
extern const std::string_view memory_schema_version_3;
extern const std::string_view memory_schema_version_4;
extern const std::string_view memory_schema_version_5;
extern const std::string_view memory_schema_version_6;
extern const std::string_view memory_schema_version_7;
extern const std::string_view memory_schema_version_8;

// The receipts column that version 4 adds, repaired on databases that lack it.
extern const std::string_view memory_receipts_proof_authority_column;
extern const std::string_view memory_legacy_claim_state_table;

// Checksums of two earlier texts of version 4 that existing databases recorded.
// A database recorded under the first needs its legacy claim repaired.
inline constexpr std::string_view memory_version_4_repair_checksum =
    "6e719b97d3f1e5fbd598e4a3198e293d834b59b7bf24bfcd929ee145a5bd64d5";
inline constexpr std::string_view memory_version_4_earlier_checksum =
    "b834c8263b76275ec7d5a07b88fa5bbde92d6f4663f93c5ff31adfc6a713fe5b";
inline constexpr std::array<std::string_view, 2> memory_version_4_earlier_checksums = {
    memory_version_4_repair_checksum, memory_version_4_earlier_checksum};

}  // namespace orvel
