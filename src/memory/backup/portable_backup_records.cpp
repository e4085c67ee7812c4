/*
 * Turns backup text into an envelope, checks an envelope against the import rules, and writes one
 * back as text. Each record has a table of fields that point straight at the members of the struct
 * being filled, and the envelope's table calls down into counts, payload, nodes, edges and pinned
 * identity. Parsing judges shape and number ranges only; the meaning of the values is judged by
 * the validator, which the writer runs first but the parser does not run. The order of a field
 * table and the order in which the writer adds members are both part of the format, so they have
 * to change together.
 */
#include "memory/backup/portable_backup_records.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_text_reader.h"
#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"

namespace orvel {
namespace {

// The envelope's object is level 1; a 128th level is refused.
constexpr int backup_max_depth = 127;

// Reads a whole number from 0 to max. A value of another JSON type, a fraction and an out-of-range
// integer each get their own error; with max 4294967295, the input 4294967296 is an invalid value,
// not an invalid type.
Result<std::uint64_t> read_backup_unsigned(JsonTextReader& reader, std::uint64_t max, std::string_view what) {
    const auto next = reader.peek();
    // Peeking at the first character refuses strings, objects and the like before anything is
    // consumed. A minus sign passes here so that a negative number is reported as a bad value
    // further down.
    if (!next || !(*next == '-' || (*next >= '0' && *next <= '9'))) return reader.type_error(what);
    const auto number = TRY(reader.read_value());
    if (number.is_number_float())
        return reader.failure(fmt::format("invalid type: {}, expected {}", describe_json_found(number), what));
    // A negative integer is not held as unsigned, so the first test catches it and get is reached
    // only for a number that fits.
    if (!number.is_number_unsigned() || number.get<std::uint64_t>() > max)
        return reader.failure(fmt::format("invalid value: {}, expected {}", describe_json_found(number), what));
    return number.get<std::uint64_t>();
}

// The lambdas hold target by reference, so the counts record has to outlive the field table built
// from it. The second lambda supplies zero when a field that may be absent is not there.
TextField backup_count_field(std::string_view key, std::int64_t& target, FieldPresence presence) {
    return {key, presence,
            [&target](JsonTextReader& r) -> Status {
                // Counts above the signed range can never match a payload; they are refused as unreadable.
                target = static_cast<std::int64_t>(
                    TRY(read_backup_unsigned(r, std::numeric_limits<std::int64_t>::max(), "u64")));
                return {};
            },
            [&target] { target = 0; }};
}

// Takes any JSON value, null included, so a node or edge payload need not be an object. The field
// itself must still be present.
TextField backup_any_json_field(std::string_view key, nlohmann::json& target) {
    return {key, FieldPresence::required,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_value());
                return {};
            },
            {}};
}

Status read_backup_node(JsonTextReader& reader, PortableBackupNode& node) {
    // Records can also arrive as arrays, where position alone says which member a value belongs
    // to. Reordering this table would therefore change how such a file is read.
    TextField fields[] = {text_field("nodeId", node.node_id),         text_field("nodeType", node.node_type),
                          text_field("label", node.label),            backup_any_json_field("payload", node.payload),
                          i64_field("createdAt", node.created_at),    i64_field("updatedAt", node.updated_at),
                          i64_field("schemaVersion", node.schema_version)};
    return read_text_record(reader, "PortableBackupNode", fields);
}

Status read_backup_edge(JsonTextReader& reader, PortableBackupEdge& edge) {
    TextField fields[] = {text_field("edgeId", edge.edge_id),
                          text_field("edgeType", edge.edge_type),
                          text_field("fromNodeId", edge.from_node_id),
                          text_field("toNodeId", edge.to_node_id),
                          backup_any_json_field("payload", edge.payload),
                          i64_field("createdAt", edge.created_at),
                          i64_field("updatedAt", edge.updated_at),
                          i64_field("schemaVersion", edge.schema_version)};
    return read_text_record(reader, "PortableBackupEdge", fields);
}

// Reads either null or a full identity record. An absent member never gets here; the payload's
// field table handles that case.
Status read_pinned_identity(JsonTextReader& reader, std::optional<PortablePinnedIdentity>& target) {
    // One character is enough to choose the branch, because no other JSON value starts with n.
    // read_value still has to consume the word.
    if (reader.peek() == 'n') {
        // null: no pinned identity.
        TRY(reader.read_value());
        target.reset();
        return {};
    }
    // The record is filled in a local and moved over only once it is complete, so a failed read
    // leaves target as it was.
    PortablePinnedIdentity pinned;
    TextField fields[] = {text_field("nodeId", pinned.node_id),
                          text_field("key", pinned.key),
                          text_field("value", pinned.value),
                          text_field("scope", pinned.scope),
                          text_field("sourceAgent", pinned.source_agent),
                          text_field("provenance", pinned.provenance),
                          text_field("confidence", pinned.confidence),
                          i64_field("updatedAt", pinned.updated_at)};
    TRY(read_text_record(reader, "PortablePinnedIdentity", fields));
    target = std::move(pinned);
    return {};
}

// Builds a required field that reads a JSON array by calling read_one for each element. Both
// target and the function pointer are used later, when the record is read, so target must still
// exist then.
template <class T>
TextField backup_list_field(std::string_view key, std::vector<T>& target,
                            Status (*read_one)(JsonTextReader&, T&)) {
    return {key, FieldPresence::required,
            [&target, read_one](JsonTextReader& r) -> Status {
                if (r.peek() != '[') return r.type_error("a sequence");
                TRY(r.begin_array());
                // The array replaces whatever the vector held instead of adding to it.
                target.clear();
                for (bool first = true; TRY(r.next_element(first)); first = false) {
                    // A new item for each pass keeps values of one element from showing up in the
                    // next.
                    T item;
                    TRY(read_one(r, item));
                    target.push_back(std::move(item));
                }
                // Reached only after next_element reports the end of the array, this closes the
                // level that begin_array opened. A failing element returns earlier through TRY.
                r.leave();
                return {};
            },
            {}};
}

// Only sensitiveSkippedCount may be left out, in which case it becomes zero. It is also the one
// count that validation does not compare with the payload, since skipped nodes leave no trace
// there to count.
Status read_backup_counts(JsonTextReader& reader, PortableBackupCounts& counts) {
    TextField fields[] = {backup_count_field("factCount", counts.fact_count, FieldPresence::required),
                          backup_count_field("nodeCount", counts.node_count, FieldPresence::required),
                          backup_count_field("edgeCount", counts.edge_count, FieldPresence::required),
                          backup_count_field("sensitiveSkippedCount", counts.sensitive_skipped_count,
                                             FieldPresence::defaulted)};
    return read_text_record(reader, "PortableBackupCounts", fields);
}

// Both lists must be present, though either may be empty. The lambdas write through payload, so on
// failure it can be left partly filled.
Status read_backup_payload(JsonTextReader& reader, PortableBackupPayload& payload) {
    TextField fields[] = {
        backup_list_field<PortableBackupNode>("nodes", payload.nodes, &read_backup_node),
        backup_list_field<PortableBackupEdge>("edges", payload.edges, &read_backup_edge),
        // Absent in the object form means none; the array form must carry it.
        TextField{"pinnedIdentity", FieldPresence::optional,
                  [&payload](JsonTextReader& r) { return read_pinned_identity(r, payload.pinned_identity); },
                  [&payload] { payload.pinned_identity.reset(); }}};
    return read_text_record(reader, "PortableBackupPayload", fields);
}

Status read_backup_envelope(JsonTextReader& reader, PortableBackupEnvelope& envelope) {
    TextField fields[] = {
        text_field("schema", envelope.schema),
        TextField{"formatVersion", FieldPresence::required,
                  [&envelope](JsonTextReader& r) -> Status {
                      // The limit is applied before the cast, so a large version number is refused
                      // and cannot wrap round to a supported one.
                      envelope.format_version = static_cast<std::uint32_t>(
                          TRY(read_backup_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32")));
                      return {};
                  },
                  {}},
        text_field("appVersion", envelope.app_version),
        i64_field("exportedAt", envelope.exported_at),
        TextField{"counts", FieldPresence::required,
                  [&envelope](JsonTextReader& r) { return read_backup_counts(r, envelope.counts); }, {}},
        TextField{"payload", FieldPresence::required,
                  [&envelope](JsonTextReader& r) { return read_backup_payload(r, envelope.payload); }, {}}};
    return read_text_record(reader, "PortableBackupEnvelope", fields);
}

// Text made only of whitespace counts as blank, so an id of three spaces is refused like an empty
// one.
bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Exactly 64 characters from 0-9 and a-f; upper-case digits are refused, which leaves one spelling
// for each digest.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An edge's id is computed from its type and its two ends. For type "knows" from "a" to "b" the
// hashed text is "knows:a:b"; swapping the ends gives "knows:b:a" and so another id. Changing this
// format would make existing edge ids fail validation.
std::string edge_digest(std::string_view type, std::string_view from, std::string_view to) {
    return sha256_hex_of_text(fmt::format("{}:{}:{}", type, from, to));
}

// Payload objects in ascending key order inside a record written in member order.
nlohmann::ordered_json ordered_payload(const nlohmann::json& value) {
    // nlohmann::json iterates its keys in ascending order and ordered_json keeps the order of
    // insertion, so copying member by member fixes the sorted order. A payload {"b":1,"a":2} comes
    // out with a first, and the recursion does the same for nested objects.
    if (value.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [key, member] : value.items()) out[key] = ordered_payload(member);
        return out;
    }
    // Array elements keep their order, since it carries meaning; only objects inside them are
    // rebuilt.
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& element : value) out.push_back(ordered_payload(element));
        return out;
    }
    return nlohmann::ordered_json(value);
}

}  // namespace

// Checks the form of the text and nothing more. A file with a wrong schema, false counts or
// duplicate ids can still parse, so validate_memory_node_backup has to run before the envelope is
// used.
Result<PortableBackupEnvelope> parse_memory_node_backup(std::string_view text) {
    JsonTextReader reader(text, backup_max_depth);
    PortableBackupEnvelope envelope;
    TRY(read_backup_envelope(reader, envelope));
    TRY(reader.finish());
    return envelope;
}

// Either test alone is enough to refuse the text; the marker search runs only when the classifier
// finds no category.
bool is_sensitive_or_secret_text(std::string_view text) {
    return classify_sensitive_memory_text(text).has_value() || contains_secret_marker(text);
}

// Label and payload are joined so that one pass screens both, and the line feed keeps the end of
// the label from running into the payload.
std::string portable_backup_node_screen_text(const PortableBackupNode& node) {
    return node.label + "\n" + to_compact_json(node.payload);
}

// Stops at the first broken rule, so the order of the blocks decides which message is returned
// when several rules fail. Later blocks also lean on earlier ones: the pinned identity lookup
// relies on node ids already being unique.
Status validate_memory_node_backup(const PortableBackupEnvelope& envelope) {
    if (envelope.schema != portable_backup_schema) return fail("This is not a supported, versioned ORVEL Node backup.");
    if (envelope.format_version != portable_backup_format_version)
        return fail(fmt::format("ORVEL Node backup version {} is not supported by this app.", envelope.format_version));
    if (is_blank(envelope.app_version)) return fail("The backup is missing its app version.");
    // An export time of zero is refused, while the node and edge times below may be zero and only
    // negative ones fail.
    if (envelope.exported_at < 1) return fail("The backup has an invalid export time.");

    const auto& payload = envelope.payload;
    std::int64_t fact_nodes = 0;
    // Facts are the nodes of type ProfileFact, and they count as nodes too. Three nodes with two
    // facts among them need a node_count of 3 and a fact_count of 2.
    for (const auto& node : payload.nodes) fact_nodes += node.node_type == "ProfileFact" ? 1 : 0;
    if (envelope.counts.node_count != static_cast<std::int64_t>(payload.nodes.size()) ||
        envelope.counts.edge_count != static_cast<std::int64_t>(payload.edges.size()) ||
        envelope.counts.fact_count != fact_nodes)
        return fail("The backup counts do not match its payload.");

    constexpr std::string_view bad_node = "The backup contains an invalid or duplicate graph node.";
    for (const auto& node : payload.nodes)
        if (is_blank(node.node_id) || is_blank(node.node_type) || node.created_at < 0 || node.updated_at < 0)
            return fail(std::string(bad_node));
    // The set holds views into the envelope's own strings, which works because the envelope is
    // const and outlives the set. An insert that adds nothing means the id was seen before.
    std::set<std::string_view> node_ids;
    for (const auto& node : payload.nodes)
        if (!node_ids.insert(node.node_id).second) return fail(std::string(bad_node));

    constexpr std::string_view bad_edge = "The backup contains an invalid, duplicate, or non-portable graph edge.";
    // Recomputing the digest ties the id to the type and both ends, so changing any of these
    // without the id is refused. The payload and the times are not part of the digest.
    for (const auto& edge : payload.edges)
        if (is_blank(edge.edge_id) || is_blank(edge.edge_type) || is_blank(edge.from_node_id) ||
            is_blank(edge.to_node_id) || edge.created_at < 0 || edge.updated_at < 0 ||
            !is_lower_hex_digest(edge.edge_id) ||
            edge.edge_id != edge_digest(edge.edge_type, edge.from_node_id, edge.to_node_id))
            return fail(std::string(bad_edge));
    // As the id follows from type and ends, this also means a backup holds at most one edge for
    // each combination of the three.
    std::set<std::string_view> edge_ids;
    for (const auto& edge : payload.edges)
        if (!edge_ids.insert(edge.edge_id).second) return fail(std::string(bad_edge));

    constexpr std::string_view secret = "The backup contains secret or sensitive memory and was not imported.";
    // Credential nodes are refused by type alone, whatever their label or payload says.
    for (const auto& node : payload.nodes)
        if (node.node_type == "CredentialRef") return fail(std::string(secret));
    for (const auto& node : payload.nodes)
        if (is_sensitive_or_secret_text(portable_backup_node_screen_text(node))) return fail(std::string(secret));
    for (const auto& edge : payload.edges)
        if (is_sensitive_or_secret_text(to_compact_json(edge.payload))) return fail(std::string(secret));

    // A backup without a pinned identity skips this block and passes. When there is one, it must
    // name a node of this backup.
    if (const auto& pinned = payload.pinned_identity) {
        const auto node = std::find_if(payload.nodes.begin(), payload.nodes.end(),
                                       [&](const PortableBackupNode& n) { return n.node_id == pinned->node_id; });
        if (node == payload.nodes.end()) return fail("Pinned identity does not match a graph node in the backup.");
        // The identity has to belong to a fact node and carry the same updated_at as that node.
        // Its value is screened here on its own because the node checks above never see it. Scope,
        // source agent, provenance and confidence may be blank.
        if (node->node_type != "ProfileFact" || is_blank(pinned->key) || is_blank(pinned->value) ||
            pinned->updated_at != node->updated_at || is_sensitive_or_secret_text(pinned->value))
            return fail("Pinned identity metadata is inconsistent or sensitive.");
    }
    return {};
}

Result<std::string> write_memory_node_backup_json(const PortableBackupEnvelope& envelope) {
    // Validation comes before any output, so an envelope that the import rules would refuse is
    // never turned into text. A failure here returns the rule's message to the caller.
    TRY(validate_memory_node_backup(envelope));
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& node : envelope.payload.nodes) {
        // ordered_json writes members in the order they are first assigned, so the sequence of
        // these lines is the sequence in the file. It matches the field table in read_backup_node.
        nlohmann::ordered_json out;
        out["nodeId"] = node.node_id;
        out["nodeType"] = node.node_type;
        out["label"] = node.label;
        out["payload"] = ordered_payload(node.payload);
        out["createdAt"] = node.created_at;
        out["updatedAt"] = node.updated_at;
        out["schemaVersion"] = node.schema_version;
        nodes.push_back(std::move(out));
    }
    nlohmann::ordered_json edges = nlohmann::ordered_json::array();
    for (const auto& edge : envelope.payload.edges) {
        nlohmann::ordered_json out;
        out["edgeId"] = edge.edge_id;
        out["edgeType"] = edge.edge_type;
        out["fromNodeId"] = edge.from_node_id;
        out["toNodeId"] = edge.to_node_id;
        out["payload"] = ordered_payload(edge.payload);
        out["createdAt"] = edge.created_at;
        out["updatedAt"] = edge.updated_at;
        out["schemaVersion"] = edge.schema_version;
        edges.push_back(std::move(out));
    }
    // Starts as null and becomes an object only when there is an identity. The member is therefore
    // written in both cases, and read_pinned_identity turns the null back into an empty optional.
    nlohmann::ordered_json pinned = nullptr;
    if (const auto& identity = envelope.payload.pinned_identity) {
        pinned = nlohmann::ordered_json::object();
        pinned["nodeId"] = identity->node_id;
        pinned["key"] = identity->key;
        pinned["value"] = identity->value;
        pinned["scope"] = identity->scope;
        pinned["sourceAgent"] = identity->source_agent;
        pinned["provenance"] = identity->provenance;
        pinned["confidence"] = identity->confidence;
        pinned["updatedAt"] = identity->updated_at;
    }

    // The counts are copied, not recomputed; validation has already matched the node, edge and
    // fact counts to the payload.
    nlohmann::ordered_json counts;
    counts["factCount"] = envelope.counts.fact_count;
    counts["nodeCount"] = envelope.counts.node_count;
    counts["edgeCount"] = envelope.counts.edge_count;
    counts["sensitiveSkippedCount"] = envelope.counts.sensitive_skipped_count;
    nlohmann::ordered_json payload;
    payload["nodes"] = std::move(nodes);
    payload["edges"] = std::move(edges);
    payload["pinnedIdentity"] = std::move(pinned);
    nlohmann::ordered_json out;
    out["schema"] = envelope.schema;
    out["formatVersion"] = envelope.format_version;
    out["appVersion"] = envelope.app_version;
    out["exportedAt"] = envelope.exported_at;
    out["counts"] = std::move(counts);
    out["payload"] = std::move(payload);

    // Drops at most one line feed from the end, so the text finishes with the closing brace
    // whether or not the printer adds one.
    auto text = to_pretty_json(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace orvel
