#pragma once
// The row records of the account's sync state: the sync domains, paired
// devices, per-domain cursors and imported agents, and the node memory with its
// events, nodes and edges and the export receipts. Each is written as a
// declared-order value (the sync state's texts come from it) and as a value
// (keys in byte order), and read back from a parsed value as an object or an
// array of its members in declared order. Every member is always written, so
// only an optional text may be missing (none) when one is read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct OmbrelSyncDomain {
    std::string id, label, direction, status, description;
    bool operator==(const OmbrelSyncDomain&) const = default;
};

struct OmbrelDevice {
    std::string owner_account_ref, id, label, platform;
    std::optional<std::string> device_fingerprint_hash;
    std::string status;
    std::optional<std::string> paired_at, last_seen_at;
    nlohmann::json metadata = nlohmann::json::object();
    bool operator==(const OmbrelDevice&) const = default;
};

struct OmbrelSyncCursor {
    std::string owner_account_ref, domain_id;
    std::optional<std::string> cursor;
    std::int64_t item_count = 0;
    nlohmann::json metadata = nlohmann::json::object();
    std::string updated_at;
    bool operator==(const OmbrelSyncCursor&) const = default;
};

struct OmbrelImportedAgent {
    std::string id, slug, name, runtime, role;
    nlohmann::json profile = nlohmann::json::object();
    std::string context_md, personality_md;
    nlohmann::json runtime_state = nlohmann::json::object();
    std::vector<nlohmann::json> receipts;
    std::optional<std::string> source_device_id;
    std::string updated_at;
    bool operator==(const OmbrelImportedAgent&) const = default;
};

struct OmbrelOrvelNodeEvent {
    std::string id, occurred_at, event_type, title, body_md;
    nlohmann::json metadata = nlohmann::json::object();
    bool operator==(const OmbrelOrvelNodeEvent&) const = default;
};

struct OmbrelOrvelNodeNode {
    std::string id, label, kind;
    nlohmann::json metadata = nlohmann::json::object();
    std::string updated_at;
    bool operator==(const OmbrelOrvelNodeNode&) const = default;
};

struct OmbrelOrvelNodeEdge {
    std::string id, source_id, target_id, relation;
    nlohmann::json metadata = nlohmann::json::object();
    std::string updated_at;
    bool operator==(const OmbrelOrvelNodeEdge&) const = default;
};

struct OmbrelOrvelNodeMemory {
    std::string summary_md;
    nlohmann::json detailed = nlohmann::json::object();
    std::vector<OmbrelOrvelNodeEvent> events;
    std::vector<OmbrelOrvelNodeNode> nodes;
    std::vector<OmbrelOrvelNodeEdge> edges;
    std::string updated_at;
    bool operator==(const OmbrelOrvelNodeMemory&) const = default;
};

struct OmbrelExportReceipt {
    std::string id, export_root;
    std::int64_t file_count = 0, agent_count = 0, memory_event_count = 0;
    std::string redaction_policy;
    nlohmann::json manifest = nlohmann::json::object();
    std::string created_at;
    bool operator==(const OmbrelExportReceipt&) const = default;
};

// <Record>_to_json is the declared-order value the sync state's texts are
// written from; _write_json the compact text of the rows written on their own
// (the export's JSON Lines and receipt log), _serialize the value form,
// _deserialize_value the reader.
nlohmann::ordered_json OmbrelSyncDomain_to_json(const OmbrelSyncDomain& record);
nlohmann::json OmbrelSyncDomain_serialize_for_testing(const OmbrelSyncDomain& record);
Result<OmbrelSyncDomain> OmbrelSyncDomain_deserialize_value(const nlohmann::json& value);

nlohmann::ordered_json OmbrelDevice_to_json(const OmbrelDevice& record);
nlohmann::json OmbrelDevice_serialize_for_testing(const OmbrelDevice& record);
Result<OmbrelDevice> OmbrelDevice_deserialize_value_for_testing(const nlohmann::json& value);

nlohmann::ordered_json OmbrelSyncCursor_to_json(const OmbrelSyncCursor& record);
nlohmann::json OmbrelSyncCursor_serialize(const OmbrelSyncCursor& record);
Result<OmbrelSyncCursor> OmbrelSyncCursor_deserialize_value_for_testing(const nlohmann::json& value);

nlohmann::ordered_json OmbrelImportedAgent_to_json(const OmbrelImportedAgent& record);
nlohmann::json OmbrelImportedAgent_serialize_for_testing(const OmbrelImportedAgent& record);
Result<OmbrelImportedAgent> OmbrelImportedAgent_deserialize_value_for_testing(const nlohmann::json& value);

nlohmann::ordered_json OmbrelOrvelNodeEvent_to_json(const OmbrelOrvelNodeEvent& record);
std::string OmbrelOrvelNodeEvent_write_json(const OmbrelOrvelNodeEvent& record);
nlohmann::json OmbrelOrvelNodeEvent_serialize(const OmbrelOrvelNodeEvent& record);
Result<OmbrelOrvelNodeEvent> OmbrelOrvelNodeEvent_deserialize_value_for_testing(const nlohmann::json& value);

nlohmann::ordered_json OmbrelOrvelNodeNode_to_json(const OmbrelOrvelNodeNode& record);
std::string OmbrelOrvelNodeNode_write_json(const OmbrelOrvelNodeNode& record);
nlohmann::json OmbrelOrvelNodeNode_serialize_for_testing(const OmbrelOrvelNodeNode& record);
Result<OmbrelOrvelNodeNode> OmbrelOrvelNodeNode_deserialize_value_for_testing(const nlohmann::json& value);

nlohmann::ordered_json OmbrelOrvelNodeEdge_to_json(const OmbrelOrvelNodeEdge& record);
std::string OmbrelOrvelNodeEdge_write_json(const OmbrelOrvelNodeEdge& record);
nlohmann::json OmbrelOrvelNodeEdge_serialize_for_testing(const OmbrelOrvelNodeEdge& record);
Result<OmbrelOrvelNodeEdge> OmbrelOrvelNodeEdge_deserialize_value_for_testing(const nlohmann::json& value);

nlohmann::ordered_json OmbrelOrvelNodeMemory_to_json(const OmbrelOrvelNodeMemory& record);
Result<OmbrelOrvelNodeMemory> OmbrelOrvelNodeMemory_deserialize_value_for_testing(const nlohmann::json& value);

nlohmann::ordered_json OmbrelExportReceipt_to_json(const OmbrelExportReceipt& record);
std::string OmbrelExportReceipt_write_json(const OmbrelExportReceipt& record);
nlohmann::json OmbrelExportReceipt_serialize(const OmbrelExportReceipt& record);
Result<OmbrelExportReceipt> OmbrelExportReceipt_deserialize_value_for_testing(const nlohmann::json& value);

// A list of records as a declared-order value.
template <class Record, class ToJson>
nlohmann::ordered_json json_list(const std::vector<Record>& records, ToJson to_json) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& record : records) list.push_back(to_json(record));
    return list;
}

}  // namespace orvel
