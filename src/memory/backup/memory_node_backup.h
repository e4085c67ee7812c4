#pragma once
// The portable memory backup of one account's store: export turns every live,
// plain, non-secret record into a graph node and adds the newest edges; import
// checks the whole file first, then writes nodes back as memory records through
// the validated write path and upserts the edges, keeping whatever is stored
// and at least as new.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "memory/backup/portable_backup_records.h"
#include "memory/node/memory_node_command_results.h"
#include "memory/store/memory_record.h"

namespace orvel {

// The largest backup file the import reads, inclusive.
inline constexpr std::uint64_t max_memory_node_backup_bytes = 52'428'800;

// Who an import writes as: the account reference, the owner's device and
// runtime ids and the agent id (the runtime id is carried, not used).
struct BackupImportScope {
    std::string account_ref;
    std::string device_id;
    std::string runtime_id;
    std::string agent_id;
};

struct NodeBackupImportSummary {
    std::int64_t nodes_added = 0;
    std::int64_t nodes_updated = 0;
    std::int64_t nodes_skipped = 0;
    std::int64_t edges_added = 0;
    std::int64_t edges_updated = 0;
    std::int64_t edges_skipped = 0;
    std::int64_t sensitive_skipped_count = 0;

    bool operator==(const NodeBackupImportSummary&) const = default;
};

std::string NodeBackupImportSummary_write_json(const NodeBackupImportSummary& summary);

// The node type of a record: its data member "type" mapped, else its kind's default.
std::string memory_node_backup_type(const MemoryRecord& record);

// The envelope of the account's store at the export time (Unix milliseconds), validated.
Result<PortableBackupEnvelope> build_memory_node_backup(db::Connection& store, std::string_view app_version,
                                                        std::int64_t exported_at);

// Builds, validates and writes the file beside the destination, then renames it
// over the destination: an earlier file there is replaced whole or left as it was.
Result<MemoryNodeBackupExportResult> export_memory_node_backup_file(db::Connection& store, std::string_view path,
                                                                    std::string_view app_version,
                                                                    std::int64_t exported_at);

// The payload as an import data object: a copy of an object (else {"value": payload}),
// "importProvenance" "import", and for a profile fact "provenance" "import" with
// any earlier provenance kept as "originalProvenance".
nlohmann::json build_backup_import_data(const nlohmann::json& payload, bool profile_fact);

// Validates again, then writes node by node and edge by edge (no enclosing
// transaction: a failure keeps what was written before it).
Result<NodeBackupImportSummary> apply_memory_node_backup(db::Connection& store, const PortableBackupEnvelope& envelope,
                                                         const BackupImportScope& scope);

// The file's size is checked before it is opened; then read, parsed, validated and applied.
Result<NodeBackupImportSummary> import_memory_node_backup_file(db::Connection& store, std::string_view path,
                                                               const BackupImportScope& scope);

}  // namespace orvel
