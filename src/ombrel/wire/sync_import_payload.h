#pragma once
// The phone's legacy sync payload and the records inside it, read from a parsed
// JSON value: each record as an object (unknown members skipped) or as an array
// of its members in declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/sync/ombrel_sync_rows.h"

namespace orvel {

struct OmbrelDeviceInput {
    std::optional<std::string> id, label, platform, device_fingerprint_hash, status;
    std::optional<nlohmann::json> metadata;
};

struct OmbrelSyncCursorInput {
    std::string domain_id;
    std::optional<std::string> cursor;
    std::optional<std::int64_t> item_count;
    std::optional<nlohmann::json> metadata;
};

struct OmbrelImportedAgentInput {
    std::optional<std::string> id, slug;
    std::string name;
    std::optional<std::string> runtime, role;
    std::optional<nlohmann::json> profile;
    std::optional<std::string> context_md, personality_md;
    std::optional<nlohmann::json> runtime_state;
    std::optional<std::vector<nlohmann::json>> receipts;
    std::optional<std::string> source_device_id;
};

struct OmbrelOrvelNodeEventInput {
    std::optional<std::string> id, occurred_at, event_type, title, body_md;
    std::optional<nlohmann::json> metadata;
};

struct OmbrelOrvelNodeNodeInput {
    std::optional<std::string> id;
    std::string label;
    std::optional<std::string> kind;
    std::optional<nlohmann::json> metadata;
};

struct OmbrelOrvelNodeEdgeInput {
    std::optional<std::string> id;
    std::string source_id, target_id;
    std::optional<std::string> relation;
    std::optional<nlohmann::json> metadata;
};

struct OmbrelOrvelNodeMemoryInput {
    std::optional<std::string> summary_md;
    std::optional<nlohmann::json> detailed;
    std::optional<std::vector<OmbrelOrvelNodeEventInput>> events;
    std::optional<std::vector<OmbrelOrvelNodeNodeInput>> nodes;
    std::optional<std::vector<OmbrelOrvelNodeEdgeInput>> edges;
};

struct OmbrelSyncImportPayload {
    std::optional<OmbrelDeviceInput> device;
    std::optional<std::vector<OmbrelSyncDomain>> domains;
    std::optional<std::vector<OmbrelSyncCursorInput>> cursors;
    std::optional<std::vector<OmbrelImportedAgentInput>> agents;
    std::optional<OmbrelOrvelNodeMemoryInput> orvel_node_memory;
    std::optional<std::vector<nlohmann::json>> messages, projects, receipts;
    std::optional<std::string> bridge_base_url, sync_mode, pairing_status, status;
    std::optional<std::int64_t> conversation_count;
};

// Null: no list (as an absent member gives none); an array: its elements; any other value: a list of it alone.
std::optional<std::vector<nlohmann::json>> take_json_value_as_list(nlohmann::json value);

Result<OmbrelSyncImportPayload> OmbrelSyncImportPayload_deserialize(const nlohmann::json& value);

}  // namespace orvel
