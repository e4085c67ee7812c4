/*
 * Reads a parsed JSON value into a sync import payload by listing, for each record, one field
 * reader per member, bound by reference to a local struct. OmbrelSyncImportPayload_deserialize is
 * the entry; it hands nested values down to the read functions in the unnamed namespace, and the
 * one for node memory hands down once more. Since a record may also come as an array, the order of
 * the fields in such a list is part of the format. TRY passes an error straight up, so a caller
 * gets a whole struct or an error, not a half-filled one.
 */
#include "ombrel/wire/sync_import_payload.h"

#include <array>
#include <functional>

#include "core/json_text_reader.h"
#include "core/wire_member_keys.h"

namespace orvel {

namespace {

template <class T>
using Reader = std::function<Result<T>(const nlohmann::json&)>;

template <class T>
Reader<std::vector<T>> list_of(Reader<T> element) {
    return [element](const nlohmann::json& value) { return value_list(value, element); };
}

// Null or absent is none; in the array form the element must still be there.
template <class T>
ValueField optional_field(std::string_view key, std::optional<T>& target, Reader<T> read) {
    // The field writes to target later, when the record is read, so the struct must neither move
    // nor end before then.
    return value_optional_record_field(key, target, std::move(read));
}

const Reader<nlohmann::json> any_json = value_any;

template <class... Fields>
auto fields_of(Fields&&... fields) {
    return std::array<ValueField, sizeof...(Fields)>{std::forward<Fields>(fields)...};
}

const Reader<std::string> text = value_text;
const Reader<std::int64_t> integer = value_i64;

Result<OmbrelDeviceInput> read_device(const nlohmann::json& value) {
    OmbrelDeviceInput d;
    auto fields = fields_of(optional_field("id", d.id, text), optional_field("label", d.label, text),
                            optional_field("platform", d.platform, text),
                            optional_field("deviceFingerprintHash", d.device_fingerprint_hash, text),
                            optional_field("status", d.status, text),
                            optional_field<nlohmann::json>("metadata", d.metadata, any_json));
    TRY(read_wire_value_record(value, kOmbrelDeviceInputKeys, fields));
    return d;
}

Result<OmbrelSyncDomain> read_domain(const nlohmann::json& value) { return OmbrelSyncDomain_deserialize_value(value); }

Result<OmbrelSyncCursorInput> read_cursor(const nlohmann::json& value) {
    OmbrelSyncCursorInput c;
    // domain_id is a plain string, so its field is the required kind; the other three may be none.
    auto fields = fields_of(value_text_field("domainId", c.domain_id), optional_field("cursor", c.cursor, text),
                            optional_field("itemCount", c.item_count, integer),
                            optional_field<nlohmann::json>("metadata", c.metadata, any_json));
    TRY(read_wire_value_record(value, kOmbrelSyncCursorInputKeys, fields));
    return c;
}

// receipts goes through list_of here, so a lone value is not wrapped into a list as the payload's
// own receipts are.
Result<OmbrelImportedAgentInput> read_agent(const nlohmann::json& value) {
    OmbrelImportedAgentInput a;
    // In the array form the place decides the member: the third element is the name, the fifth the
    // role. A field put in the middle shifts those after it, and one added at the end leaves older
    // arrays an element short.
    auto fields = fields_of(
        optional_field("id", a.id, text), optional_field("slug", a.slug, text), value_text_field("name", a.name),
        optional_field("runtime", a.runtime, text), optional_field("role", a.role, text),
        optional_field<nlohmann::json>("profile", a.profile, any_json), optional_field("contextMd", a.context_md, text),
        optional_field("personalityMd", a.personality_md, text),
        optional_field<nlohmann::json>("runtimeState", a.runtime_state, any_json),
        optional_field("receipts", a.receipts, list_of<nlohmann::json>(any_json)),
        optional_field("sourceDeviceId", a.source_device_id, text));
    TRY(read_value_record(value, "OmbrelImportedAgentInput", fields, false));
    return a;
}

// No member is required, so code that uses an event must expect each of them to be none.
Result<OmbrelOrvelNodeEventInput> read_node_event(const nlohmann::json& value) {
    OmbrelOrvelNodeEventInput e;
    auto fields = fields_of(optional_field("id", e.id, text), optional_field("occurredAt", e.occurred_at, text),
                            optional_field("eventType", e.event_type, text), optional_field("title", e.title, text),
                            optional_field("bodyMd", e.body_md, text),
                            optional_field<nlohmann::json>("metadata", e.metadata, any_json));
    TRY(read_value_record(value, "OmbrelOrvelNodeEventInput", fields, false));
    return e;
}

Result<OmbrelOrvelNodeNodeInput> read_node(const nlohmann::json& value) {
    OmbrelOrvelNodeNodeInput n;
    auto fields = fields_of(optional_field("id", n.id, text), value_text_field("label", n.label),
                            optional_field("kind", n.kind, text),
                            optional_field<nlohmann::json>("metadata", n.metadata, any_json));
    TRY(read_value_record(value, "OmbrelOrvelNodeNodeInput", fields, false));
    return n;
}

// Both ends are required texts, but they are not matched with the ids in nodes here, and a node's
// id may itself be none.
Result<OmbrelOrvelNodeEdgeInput> read_edge(const nlohmann::json& value) {
    OmbrelOrvelNodeEdgeInput e;
    auto fields = fields_of(optional_field("id", e.id, text), value_text_field("sourceId", e.source_id),
                            value_text_field("targetId", e.target_id), optional_field("relation", e.relation, text),
                            optional_field<nlohmann::json>("metadata", e.metadata, any_json));
    TRY(read_value_record(value, "OmbrelOrvelNodeEdgeInput", fields, false));
    return e;
}

// An absent or null list and an empty one stay apart: the first gives none, [] gives a vector with
// no elements.
Result<OmbrelOrvelNodeMemoryInput> read_node_memory(const nlohmann::json& value) {
    OmbrelOrvelNodeMemoryInput m;
    auto fields = fields_of(optional_field("summaryMd", m.summary_md, text),
                            optional_field<nlohmann::json>("detailed", m.detailed, any_json),
                            optional_field("events", m.events, list_of<OmbrelOrvelNodeEventInput>(read_node_event)),
                            optional_field("nodes", m.nodes, list_of<OmbrelOrvelNodeNodeInput>(read_node)),
                            optional_field("edges", m.edges, list_of<OmbrelOrvelNodeEdgeInput>(read_edge)));
    TRY(read_value_record(value, "OmbrelOrvelNodeMemoryInput", fields, false));
    return m;
}

}  // namespace

std::optional<std::vector<nlohmann::json>> take_json_value_as_list(nlohmann::json value) {
    if (value.is_null()) return std::nullopt;
    // Only null means no list: false, 0 and an object each become a list of one.
    if (!value.is_array()) return std::vector<nlohmann::json>{std::move(value)};
    // The parameter is this function's own copy, so its elements can be moved out; [] gives an
    // empty list, not none.
    return std::vector<nlohmann::json>(std::make_move_iterator(value.begin()), std::make_move_iterator(value.end()));
}

Result<OmbrelSyncImportPayload> OmbrelSyncImportPayload_deserialize(const nlohmann::json& value) {
    // p comes first because the receipts lambdas and the fields below refer to it until the record
    // has been read.
    OmbrelSyncImportPayload p;
    // The one member an array may leave out: a payload of seven elements then
    // fails at the next position.
    ValueField receipts{"receipts", FieldPresence::defaulted,
                        [&p](const nlohmann::json& v) -> Status {
                            p.receipts = take_json_value_as_list(v);
                            return {};
                        },
                        [&p] { p.receipts.reset(); }};
    // device and orvelNodeMemory name T outright, since it cannot be deduced from a plain function
    // given for a std::function. receipts is eighth of thirteen, which is its place in the array
    // form.
    auto fields = fields_of(
        optional_field<OmbrelDeviceInput>("device", p.device, read_device),
        optional_field("domains", p.domains, list_of<OmbrelSyncDomain>(read_domain)),
        optional_field("cursors", p.cursors, list_of<OmbrelSyncCursorInput>(read_cursor)),
        optional_field("agents", p.agents, list_of<OmbrelImportedAgentInput>(read_agent)),
        optional_field<OmbrelOrvelNodeMemoryInput>("orvelNodeMemory", p.orvel_node_memory, read_node_memory),
        optional_field("messages", p.messages, list_of<nlohmann::json>(any_json)),
        optional_field("projects", p.projects, list_of<nlohmann::json>(any_json)), std::move(receipts),
        optional_field("bridgeBaseUrl", p.bridge_base_url, text), optional_field("syncMode", p.sync_mode, text),
        optional_field("pairingStatus", p.pairing_status, text), optional_field("status", p.status, text),
        optional_field("conversationCount", p.conversation_count, integer));
    TRY(read_value_record(value, "OmbrelSyncImportPayload", fields, false));
    return p;
}

}  // namespace orvel
