/*
 * Turns the results of memory node commands into compact JSON text, the counts record nested
 * inside the export record, and reads time stamps into integers.
 */
#include "memory/node/memory_node_command_results.h"

#include "core/json_record_writer.h"
#include "core/time.h"

namespace orvel {

std::string write_portable_backup_counts_json(const PortableBackupCounts& counts) {
    return JsonRecordWriter()
        .integer("factCount", counts.fact_count)
        .integer("nodeCount", counts.node_count)
        .integer("edgeCount", counts.edge_count)
        .integer("sensitiveSkippedCount", counts.sensitive_skipped_count)
        .finish();
}

std::string write_memory_node_backup_export_result_json(const MemoryNodeBackupExportResult& result) {
    return JsonRecordWriter()
        .text("path", result.path)
        .text("fileName", result.file_name)
        .raw("counts", write_portable_backup_counts_json(result.counts))
        .integer("exportedAt", result.exported_at)
        .integer("sizeBytes", result.size_bytes)
        .finish();
}

// The count is in the ticks of the time point that parse_rfc3339 returns, so the result stays in
// milliseconds only while that type does. Text it can't parse fails rather than giving zero.
Result<std::int64_t> parse_node_timestamp_millis(std::string_view text) {
    const auto parsed = parse_rfc3339(text);
    if (!parsed) return fail("ORVEL Node contains an invalid timestamp.");
    return parsed->time_since_epoch().count();
}

}  // namespace orvel
