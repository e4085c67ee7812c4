#pragma once
// Result records of the memory node commands, written compactly with every
// member present in declared order, and the time-stamp reader of the node backup.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct PortableBackupCounts {
    std::int64_t fact_count = 0;
    std::int64_t node_count = 0;
    std::int64_t edge_count = 0;
    std::int64_t sensitive_skipped_count = 0;
};

struct MemoryNodeBackupExportResult {
    std::string path;
    std::string file_name;
    PortableBackupCounts counts;
    std::int64_t exported_at = 0;  // Unix milliseconds
    std::int64_t size_bytes = 0;
};

std::string write_portable_backup_counts_json(const PortableBackupCounts& counts);
std::string write_memory_node_backup_export_result_json(const MemoryNodeBackupExportResult& result);

// Milliseconds since the Unix epoch of an RFC 3339 date-time with an offset
// (finer digits dropped), or "ORVEL Node contains an invalid timestamp.".
Result<std::int64_t> parse_node_timestamp_millis(std::string_view text);

}  // namespace orvel
