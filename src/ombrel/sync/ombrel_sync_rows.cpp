/*
 * Maps each sync row between its struct and JSON. Writers build an ordered value by assigning keys
 * in declared order, readers bind the struct's members to the same keys, and the value forms at
 * the end canonicalize what the ordered writers return. Four rows also have a direct text writer
 * that repeats the key list. Node memory nests the event, node and edge rows by passing their own
 * writers and readers along.
 */
#include "ombrel/sync/ombrel_sync_rows.h"

#include <array>

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/wire_member_keys.h"

namespace orvel {

namespace {

// The target is a plain JSON value, so no shape is asked of it here; code that uses metadata, a
// profile or a manifest has to check what it finds.
ValueField any_field(std::string_view key, nlohmann::json& target) {
    return value_record_field(key, target, value_any);
}

template <class T, class Read>
ValueField list_field(std::string_view key, std::vector<T>& target, Read read) {
    // The element reader is captured by value, so the field does not hold on to the function's
    // parameter after it returns. The target is a member of the caller's record and has to outlive
    // the field.
    return value_record_field(key, target, [read](const nlohmann::json& v) { return value_list(v, read); });
}

// Each value comes from nlohmann::json, whose objects are sorted by name, so converting to the
// ordered type keeps that sorted order and cannot bring back the order of the source text. The
// list itself keeps its order.
nlohmann::ordered_json json_values(const std::vector<nlohmann::json>& values) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& value : values) list.push_back(nlohmann::ordered_json(value));
    return list;
}

}  // namespace

// Sync domain.

nlohmann::ordered_json OmbrelSyncDomain_to_json(const OmbrelSyncDomain& d) {
    // The assignments fix the member order of every text made from this value, so moving a line
    // changes the written document.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = d.id;
    json["label"] = d.label;
    json["direction"] = d.direction;
    json["status"] = d.status;
    json["description"] = d.description;
    return json;
}

Result<OmbrelSyncDomain> OmbrelSyncDomain_deserialize_value(const nlohmann::json& value) {
    OmbrelSyncDomain d;
    // The reader names the same keys in the same order as the writer above. A member added to one
    // has to be added to the other, or it is lost on a round trip.
    std::array fields{value_text_field("id", d.id), value_text_field("label", d.label),
                      value_text_field("direction", d.direction), value_text_field("status", d.status),
                      value_text_field("description", d.description)};
    TRY(read_wire_value_record(value, kOmbrelSyncDomainKeys, fields));
    return d;
}

// Device.

nlohmann::ordered_json OmbrelDevice_to_json(const OmbrelDevice& d) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["ownerAccountRef"] = d.owner_account_ref;
    json["id"] = d.id;
    json["label"] = d.label;
    json["platform"] = d.platform;
    // An absent hash keeps its key with null as the value, as do the two times below, so a device
    // has the same nine keys whatever is known about it.
    json["deviceFingerprintHash"] = json_or_null(d.device_fingerprint_hash);
    json["status"] = d.status;
    json["pairedAt"] = json_or_null(d.paired_at);
    json["lastSeenAt"] = json_or_null(d.last_seen_at);
    // The members of this inner object come out sorted by name, although the device around it
    // keeps its declared order.
    json["metadata"] = nlohmann::ordered_json(d.metadata);
    return json;
}

Result<OmbrelDevice> OmbrelDevice_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelDevice d;
    // The three optional members match those the writer may set to null, which lets a device
    // written without them be read back.
    std::array fields{value_text_field("ownerAccountRef", d.owner_account_ref),
                      value_text_field("id", d.id),
                      value_text_field("label", d.label),
                      value_text_field("platform", d.platform),
                      value_optional_text_field("deviceFingerprintHash", d.device_fingerprint_hash),
                      value_text_field("status", d.status),
                      value_optional_text_field("pairedAt", d.paired_at),
                      value_optional_text_field("lastSeenAt", d.last_seen_at),
                      any_field("metadata", d.metadata)};
    TRY(read_wire_value_record(value, kOmbrelDeviceKeys, fields));
    return d;
}

// Sync cursor.

nlohmann::ordered_json OmbrelSyncCursor_to_json(const OmbrelSyncCursor& c) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["ownerAccountRef"] = c.owner_account_ref;
    json["domainId"] = c.domain_id;
    // A domain that has no cursor yet is written with null here, which stays distinct from an
    // empty text.
    json["cursor"] = json_or_null(c.cursor);
    json["itemCount"] = c.item_count;
    json["metadata"] = nlohmann::ordered_json(c.metadata);
    json["updatedAt"] = c.updated_at;
    return json;
}

Result<OmbrelSyncCursor> OmbrelSyncCursor_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelSyncCursor c;
    std::array fields{value_text_field("ownerAccountRef", c.owner_account_ref),
                      value_text_field("domainId", c.domain_id),
                      value_optional_text_field("cursor", c.cursor),
                      value_i64_field("itemCount", c.item_count),
                      any_field("metadata", c.metadata),
                      value_text_field("updatedAt", c.updated_at)};
    TRY(read_wire_value_record(value, kOmbrelSyncCursorKeys, fields));
    return c;
}

// Imported agent.

nlohmann::ordered_json OmbrelImportedAgent_to_json(const OmbrelImportedAgent& a) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = a.id;
    json["slug"] = a.slug;
    json["name"] = a.name;
    json["runtime"] = a.runtime;
    json["role"] = a.role;
    json["profile"] = nlohmann::ordered_json(a.profile);
    json["contextMd"] = a.context_md;
    json["personalityMd"] = a.personality_md;
    json["runtimeState"] = nlohmann::ordered_json(a.runtime_state);
    // Receipts are free-form values with no row type of their own, so they go through json_values
    // and not through a row writer.
    json["receipts"] = json_values(a.receipts);
    json["sourceDeviceId"] = json_or_null(a.source_device_id);
    json["updatedAt"] = a.updated_at;
    return json;
}

Result<OmbrelImportedAgent> OmbrelImportedAgent_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelImportedAgent a;
    std::array fields{value_text_field("id", a.id),
                      value_text_field("slug", a.slug),
                      value_text_field("name", a.name),
                      value_text_field("runtime", a.runtime),
                      value_text_field("role", a.role),
                      any_field("profile", a.profile),
                      value_text_field("contextMd", a.context_md),
                      value_text_field("personalityMd", a.personality_md),
                      any_field("runtimeState", a.runtime_state),
                      list_field("receipts", a.receipts, value_any),
                      value_optional_text_field("sourceDeviceId", a.source_device_id),
                      value_text_field("updatedAt", a.updated_at)};
    TRY(read_wire_value_record(value, kOmbrelImportedAgentKeys, fields));
    return a;
}

// Node-memory event, node and edge.

nlohmann::ordered_json OmbrelOrvelNodeEvent_to_json(const OmbrelOrvelNodeEvent& e) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = e.id;
    json["occurredAt"] = e.occurred_at;
    json["eventType"] = e.event_type;
    json["title"] = e.title;
    json["bodyMd"] = e.body_md;
    json["metadata"] = nlohmann::ordered_json(e.metadata);
    return json;
}

// Writes the text directly, without building the ordered value first. The keys and their order
// repeat those of the ordered writer above, and a change to one has to be made in the other too.
// The export calls this once for each line of events.jsonl.
std::string OmbrelOrvelNodeEvent_write_json(const OmbrelOrvelNodeEvent& e) {
    return JsonRecordWriter()
        .text("id", e.id)
        .text("occurredAt", e.occurred_at)
        .text("eventType", e.event_type)
        .text("title", e.title)
        .text("bodyMd", e.body_md)
        .value("metadata", e.metadata)
        .finish();
}

Result<OmbrelOrvelNodeEvent> OmbrelOrvelNodeEvent_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelOrvelNodeEvent e;
    // Metadata is the one member here without a fixed type; the other five are read as text, the
    // time included, so its format is not examined at this point.
    std::array fields{value_text_field("id", e.id),          value_text_field("occurredAt", e.occurred_at),
                      value_text_field("eventType", e.event_type), value_text_field("title", e.title),
                      value_text_field("bodyMd", e.body_md),  any_field("metadata", e.metadata)};
    TRY(read_wire_value_record(value, kOmbrelOrvelNodeEventKeys, fields));
    return e;
}

nlohmann::ordered_json OmbrelOrvelNodeNode_to_json(const OmbrelOrvelNodeNode& n) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = n.id;
    json["label"] = n.label;
    json["kind"] = n.kind;
    json["metadata"] = nlohmann::ordered_json(n.metadata);
    json["updatedAt"] = n.updated_at;
    return json;
}

// Gives one line of nodes.jsonl and has to stay in step with the ordered writer, in which the
// metadata also stands before the time.
std::string OmbrelOrvelNodeNode_write_json(const OmbrelOrvelNodeNode& n) {
    return JsonRecordWriter()
        .text("id", n.id)
        .text("label", n.label)
        .text("kind", n.kind)
        .value("metadata", n.metadata)
        .text("updatedAt", n.updated_at)
        .finish();
}

Result<OmbrelOrvelNodeNode> OmbrelOrvelNodeNode_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelOrvelNodeNode n;
    // The kind is read as plain text and not compared with a list of known kinds, so a new kind
    // passes through unchanged.
    std::array fields{value_text_field("id", n.id), value_text_field("label", n.label),
                      value_text_field("kind", n.kind), any_field("metadata", n.metadata),
                      value_text_field("updatedAt", n.updated_at)};
    TRY(read_wire_value_record(value, kOmbrelOrvelNodeNodeKeys, fields));
    return n;
}

nlohmann::ordered_json OmbrelOrvelNodeEdge_to_json(const OmbrelOrvelNodeEdge& e) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = e.id;
    json["sourceId"] = e.source_id;
    json["targetId"] = e.target_id;
    json["relation"] = e.relation;
    json["metadata"] = nlohmann::ordered_json(e.metadata);
    json["updatedAt"] = e.updated_at;
    return json;
}

// Gives one line of edges.jsonl, again with the key order of the ordered writer.
std::string OmbrelOrvelNodeEdge_write_json(const OmbrelOrvelNodeEdge& e) {
    return JsonRecordWriter()
        .text("id", e.id)
        .text("sourceId", e.source_id)
        .text("targetId", e.target_id)
        .text("relation", e.relation)
        .value("metadata", e.metadata)
        .text("updatedAt", e.updated_at)
        .finish();
}

Result<OmbrelOrvelNodeEdge> OmbrelOrvelNodeEdge_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelOrvelNodeEdge e;
    // The source and target are taken as plain ids. Whether a node with such an id exists is not
    // checked here, so code that follows edges has to cope with a missing end.
    std::array fields{value_text_field("id", e.id),         value_text_field("sourceId", e.source_id),
                      value_text_field("targetId", e.target_id), value_text_field("relation", e.relation),
                      any_field("metadata", e.metadata),    value_text_field("updatedAt", e.updated_at)};
    TRY(read_wire_value_record(value, kOmbrelOrvelNodeEdgeKeys, fields));
    return e;
}

// Node memory.

nlohmann::ordered_json OmbrelOrvelNodeMemory_to_json(const OmbrelOrvelNodeMemory& m) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["summaryMd"] = m.summary_md;
    json["detailed"] = nlohmann::ordered_json(m.detailed);
    // The rows are written by their own ordered writers, so a member added to an event, node or
    // edge appears here without a change to this function.
    json["events"] = json_list(m.events, OmbrelOrvelNodeEvent_to_json);
    json["nodes"] = json_list(m.nodes, OmbrelOrvelNodeNode_to_json);
    json["edges"] = json_list(m.edges, OmbrelOrvelNodeEdge_to_json);
    json["updatedAt"] = m.updated_at;
    return json;
}

Result<OmbrelOrvelNodeMemory> OmbrelOrvelNodeMemory_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelOrvelNodeMemory m;
    std::array fields{value_text_field("summaryMd", m.summary_md),
                      any_field("detailed", m.detailed),
                      list_field("events", m.events, OmbrelOrvelNodeEvent_deserialize_value_for_testing),
                      list_field("nodes", m.nodes, OmbrelOrvelNodeNode_deserialize_value_for_testing),
                      list_field("edges", m.edges, OmbrelOrvelNodeEdge_deserialize_value_for_testing),
                      value_text_field("updatedAt", m.updated_at)};
    TRY(read_wire_value_record(value, kOmbrelOrvelNodeMemoryKeys, fields));
    return m;
}

// Export receipt.

nlohmann::ordered_json OmbrelExportReceipt_to_json(const OmbrelExportReceipt& r) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = r.id;
    json["exportRoot"] = r.export_root;
    json["fileCount"] = r.file_count;
    json["agentCount"] = r.agent_count;
    json["memoryEventCount"] = r.memory_event_count;
    json["redactionPolicy"] = r.redaction_policy;
    // The manifest is a sorted value, so its members come out as agentCount, files,
    // memoryEventCount, networkServiceEnabled and receiptPath for the exports written here.
    json["manifest"] = nlohmann::ordered_json(r.manifest);
    json["createdAt"] = r.created_at;
    return json;
}

// Used for the receipt log, where a record has to fit on one line. JSON text escapes line feeds
// within strings, so the one added after it by the caller is what separates two receipts.
std::string OmbrelExportReceipt_write_json(const OmbrelExportReceipt& r) {
    return JsonRecordWriter()
        .text("id", r.id)
        .text("exportRoot", r.export_root)
        .integer("fileCount", r.file_count)
        .integer("agentCount", r.agent_count)
        .integer("memoryEventCount", r.memory_event_count)
        .text("redactionPolicy", r.redaction_policy)
        .value("manifest", r.manifest)
        .text("createdAt", r.created_at)
        .finish();
}

Result<OmbrelExportReceipt> OmbrelExportReceipt_deserialize_value_for_testing(const nlohmann::json& value) {
    OmbrelExportReceipt r;
    std::array fields{value_text_field("id", r.id),
                      value_text_field("exportRoot", r.export_root),
                      value_i64_field("fileCount", r.file_count),
                      value_i64_field("agentCount", r.agent_count),
                      value_i64_field("memoryEventCount", r.memory_event_count),
                      value_text_field("redactionPolicy", r.redaction_policy),
                      any_field("manifest", r.manifest),
                      value_text_field("createdAt", r.created_at)};
    TRY(read_wire_value_record(value, kOmbrelExportReceiptKeys, fields));
    return r;
}

// The pretty and value forms of every row come from its declared-order value.

nlohmann::json OmbrelSyncDomain_serialize_for_testing(const OmbrelSyncDomain& record) {
    // The result is ordered by name and not by declaration: a domain written as id, label,
    // direction, status, description becomes description, direction, id, label, status.
    return canonicalize_json_value(OmbrelSyncDomain_to_json(record));
}

nlohmann::json OmbrelDevice_serialize_for_testing(const OmbrelDevice& record) {
    return canonicalize_json_value(OmbrelDevice_to_json(record));
}

// Used for the cursor list of the route answer, where a cursor's members run cursor, domainId,
// itemCount, metadata, ownerAccountRef, updatedAt.
nlohmann::json OmbrelSyncCursor_serialize(const OmbrelSyncCursor& record) {
    return canonicalize_json_value(OmbrelSyncCursor_to_json(record));
}

nlohmann::json OmbrelImportedAgent_serialize_for_testing(const OmbrelImportedAgent& record) {
    return canonicalize_json_value(OmbrelImportedAgent_to_json(record));
}

// Here the body comes first and the title last: bodyMd, eventType, id, metadata, occurredAt,
// title. A reader of this form should look members up by name and not by place.
nlohmann::json OmbrelOrvelNodeEvent_serialize(const OmbrelOrvelNodeEvent& record) {
    return canonicalize_json_value(OmbrelOrvelNodeEvent_to_json(record));
}

nlohmann::json OmbrelOrvelNodeNode_serialize_for_testing(const OmbrelOrvelNodeNode& record) {
    return canonicalize_json_value(OmbrelOrvelNodeNode_to_json(record));
}

nlohmann::json OmbrelOrvelNodeEdge_serialize_for_testing(const OmbrelOrvelNodeEdge& record) {
    return canonicalize_json_value(OmbrelOrvelNodeEdge_to_json(record));
}

// The route answer uses this form for its newest export. It starts with agentCount, while the log
// line of the same receipt starts with id, so the two texts differ although their contents agree.
nlohmann::json OmbrelExportReceipt_serialize(const OmbrelExportReceipt& record) {
    return canonicalize_json_value(OmbrelExportReceipt_to_json(record));
}

}  // namespace orvel
