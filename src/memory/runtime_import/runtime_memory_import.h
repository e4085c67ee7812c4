#pragma once
// Import of one reviewed runtime memory candidate: discovery runs again, the
// same candidate must still stand at the same place, and its section is
// written as one journal record, or recognised as already imported.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "memory/runtime_import/runtime_memory_discovery.h"
#include "memory/store/memory_record.h"

namespace orvel {

inline constexpr std::string_view runtime_import_source_authority = "orvel_node_canonical_runtime_cache_source_only";
inline constexpr std::string_view runtime_import_atomic_scope = "single_candidate";

struct RuntimeMemoryImportResult {
    std::string memory_id;
    bool imported = false;
};

std::string RuntimeMemoryImportResult_write_json(const RuntimeMemoryImportResult& result);

// Exactly one id, trimmed to 89 characters with the candidate prefix; the trimmed id.
Result<std::string> validate_runtime_import_candidate_ids(const std::vector<std::string>& candidate_ids);

// The journal record of a candidate (contentHash left for the store).
MemoryRecord build_runtime_import_memory_record(const RuntimeMemorySectionCandidate& candidate,
                                                std::string_view account_ref, std::string_view device_id);

// The stored record is this same import (ids, both content hashes, kind,
// classification, assertion, tombstone, tags, source kind and source id).
Status check_runtime_import_existing_record(const MemoryRecord& stored, const MemoryRecord& incoming);

// The import of one validated id into the account's store.
Result<RuntimeMemoryImportResult> import_runtime_memory_candidate(db::Connection& store, std::string_view candidate_id,
                                                                  const RuntimeMemoryRoots& roots,
                                                                  std::string_view opaque_value,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_id);

}  // namespace orvel
