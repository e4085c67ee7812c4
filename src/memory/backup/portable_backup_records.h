#pragma once
// The records of the portable memory backup file: one envelope holding the
// graph's nodes and edges, an optional pinned identity and the counts that let
// a reader check the file is whole. Read from JSON text (object or array form
// per record, unknown keys skipped, repeated keys refused), checked by a fixed
// list of rules, and written as pretty JSON with no final line feed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "memory/node/memory_node_command_results.h"

namespace orvel {

inline constexpr std::string_view portable_backup_schema = "com.vaskerune.ombrel.orvel-node-backup/v1";
inline constexpr std::uint32_t portable_backup_format_version = 1;

struct PortableBackupNode {
    std::string node_id;
    std::string node_type;
    std::string label;
    nlohmann::json payload;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t schema_version = 0;

    bool operator==(const PortableBackupNode&) const = default;
};

struct PortableBackupEdge {
    std::string edge_id;
    std::string edge_type;
    std::string from_node_id;
    std::string to_node_id;
    nlohmann::json payload;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t schema_version = 0;

    bool operator==(const PortableBackupEdge&) const = default;
};

struct PortablePinnedIdentity {
    std::string node_id;
    std::string key;
    std::string value;
    std::string scope;
    std::string source_agent;
    std::string provenance;
    std::string confidence;
    std::int64_t updated_at = 0;

    bool operator==(const PortablePinnedIdentity&) const = default;
};

struct PortableBackupPayload {
    std::vector<PortableBackupNode> nodes;
    std::vector<PortableBackupEdge> edges;
    std::optional<PortablePinnedIdentity> pinned_identity;
};

struct PortableBackupEnvelope {
    std::string schema;
    std::uint32_t format_version = 0;
    std::string app_version;
    std::int64_t exported_at = 0;
    PortableBackupCounts counts;
    PortableBackupPayload payload;
};

// The reader's own message on failure (callers show their fixed text instead).
// At most 127 levels of nesting, the envelope's object being the first.
Result<PortableBackupEnvelope> parse_memory_node_backup(std::string_view text);

// The first failed rule's text, in the file's fixed rule order.
Status validate_memory_node_backup(const PortableBackupEnvelope& envelope);

// Validates, then writes the file text: two-space indent, members in record
// order, payload objects in ascending key order, no final line feed.
Result<std::string> write_memory_node_backup_json(const PortableBackupEnvelope& envelope);

// A classifier category or a secret marker in the text.
bool is_sensitive_or_secret_text(std::string_view text);

// The text a node is screened by: its label, a line feed and its payload as compact JSON.
std::string portable_backup_node_screen_text(const PortableBackupNode& node);

}  // namespace orvel
