/*
 * Turns an account's memory records and edges into a portable envelope, and merges such an
 * envelope back into a store. Export filters, sorts, counts and validates in
 * build_memory_node_backup, then serializes the result and replaces the destination file. Import
 * reads, parses and validates the text, then apply_memory_node_backup writes nodes before edges,
 * because each edge must be pointed at the ids its nodes ended up under. Conflicts are settled by
 * update time: a stored row that is as new or newer stays. Both directions validate the envelope
 * before they write to a file or a store.
 */
#include "memory/backup/memory_node_backup.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/text.h"
#include "core/time.h"
#include "memory/backup/memory_node_graph_rows.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/store/memory_record_store.h"
#include "workspace/atomic_file.h"

namespace orvel {
namespace {

constexpr std::size_t backup_label_chars = 160;
constexpr std::size_t backup_markdown_chars = 240;
constexpr std::int64_t exported_node_schema_version = 2;
// Passed as the limit of the edge listing. Edges beyond it never reach the export loop, so they
// are not counted as skipped either.
constexpr std::size_t exported_edge_limit = 500;
// 9999-12-31T23:59:59.999Z: every time the stored text form can hold.
constexpr std::int64_t last_backup_millis = 253'402'300'799'999;

// Used when a record's data names no type. It is not the inverse of kind_for_node_type: a
// relationship is exported as "Person", which comes back as an entity.
std::string_view default_node_type(MemoryKind kind) {
    switch (kind) {
        case MemoryKind::fact: return "ProfileFact";
        case MemoryKind::preference: return "Preference";
        case MemoryKind::entity: return "ReferenceAsset";
        case MemoryKind::relationship: return "Person";
        case MemoryKind::project: return "Project";
        case MemoryKind::thread: return "Conversation";
        case MemoryKind::journal: return "Document";
        case MemoryKind::task: return "Task";
        case MemoryKind::decision: return "Decision";
        case MemoryKind::blocker: return "Blocker";
    }
    // Reached only if the value matches none of the cases above.
    return "Document";
}

// Matches the type's exact spelling, capitals included; a type the table lacks, such as
// "Document", becomes a journal record.
MemoryKind kind_for_node_type(std::string_view type, std::string_view key) {
    static const std::map<std::string_view, MemoryKind> kinds = {
        {"Project", MemoryKind::project},   {"Repo", MemoryKind::project},       {"Build", MemoryKind::project},
        {"Task", MemoryKind::task},         {"Goal", MemoryKind::task},          {"WorkOrder", MemoryKind::task},
        {"Checklist", MemoryKind::task},    {"User", MemoryKind::entity},        {"Agent", MemoryKind::entity},
        {"Place", MemoryKind::entity},      {"Person", MemoryKind::entity},      {"Device", MemoryKind::entity},
        {"Company", MemoryKind::entity},    {"Vehicle", MemoryKind::entity},     {"Blocker", MemoryKind::blocker},
        {"Problem", MemoryKind::blocker},   {"Bug", MemoryKind::blocker},        {"Decision", MemoryKind::decision},
        {"Preference", MemoryKind::preference}, {"Conversation", MemoryKind::thread}};
    // A profile fact is split by its key: "preferred_name" or "food_preference" gives a
    // preference, "home_city" a fact. The import passes the canonical key.
    if (type == "ProfileFact")
        return key.find("preference") != std::string_view::npos || key.starts_with("preferred_")
                   ? MemoryKind::preference
                   : MemoryKind::fact;
    const auto found = kinds.find(type);
    return found == kinds.end() ? MemoryKind::journal : found->second;
}

// A member that is a text, trimmed, when not blank.
std::optional<std::string> trimmed_text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The pointer borrows from the object, so it is good only while that member exists unchanged. An
// empty text still gives a pointer; null means missing or not a text.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// Both ends are inclusive: 0, the Unix epoch, is accepted and -1 fails.
Result<std::string> backup_millis_text(std::int64_t millis) {
    if (millis < 0 || millis > last_backup_millis) return fail("ORVEL Node backup contains an invalid timestamp.");
    return format_rfc3339_utc_millis(SysMillis{std::chrono::milliseconds(millis)});
}

// A name to report, not a path to open. The fixed name stands in when the path ends in a
// separator, as "out/" does, or when the name is not valid UTF-8.
std::string backup_file_name(std::string_view path) {
    const auto name = std::filesystem::path(std::string(path)).filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "orvel-node-backup.json";
    return name;
}

// Derives the id from the edge's content, so the same type and endpoints give the same id on each
// import. Direction counts: "a" to "b" and "b" to "a" are two edges.
std::string edge_digest_of(std::string_view type, std::string_view from, std::string_view to) {
    return sha256_hex_of_text(fmt::format("{}:{}:{}", type, from, to));
}

Result<std::string> read_backup_text(std::string_view path) {
    const std::filesystem::path file{std::string(path)};
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return fail(error.message());
    // Refused on its size alone: the file is never opened.
    if (size > max_memory_node_backup_bytes) return fail("ORVEL Node backups cannot exceed 50 MB.");
    // Binary mode keeps line endings untranslated, so the text has the same bytes as the file.
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("Unable to read the ORVEL Node backup: {}", std::system_category().message(errno)));
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("Unable to read the ORVEL Node backup: {}", std::system_category().message(errno)));
    // Checked again on the bytes actually read, since the file can grow after its size was taken.
    if (text.size() > max_memory_node_backup_bytes) return fail("ORVEL Node backups cannot exceed 50 MB.");
    if (!is_valid_utf8(text)) return fail("Unable to read the ORVEL Node backup: stream did not contain valid UTF-8");
    return text;
}

}  // namespace

std::string NodeBackupImportSummary_write_json(const NodeBackupImportSummary& summary) {
    return JsonRecordWriter()
        .integer("nodesAdded", summary.nodes_added)
        .integer("nodesUpdated", summary.nodes_updated)
        .integer("nodesSkipped", summary.nodes_skipped)
        .integer("edgesAdded", summary.edges_added)
        .integer("edgesUpdated", summary.edges_updated)
        .integer("edgesSkipped", summary.edges_skipped)
        .integer("sensitiveSkippedCount", summary.sensitive_skipped_count)
        .finish();
}

// Spelling is normalized by lowering the text first: "TOOL_RUN" is found in the table as
// "ToolRun", while "BUG" is not listed and becomes "Bug". A multi-word type outside the table
// therefore loses its inner capitals.
std::string memory_node_backup_type(const MemoryRecord& record) {
    const auto* type = text_member(record.data, "type");
    if (!type || type->empty()) return std::string(default_node_type(record.kind));
    const auto lowered = lower_ascii(*type);
    static const std::map<std::string, std::string, std::less<>> named = {
        {"doc", "Document"},           {"document", "Document"},         {"toolrun", "ToolRun"},
        {"tool_run", "ToolRun"},       {"workorder", "WorkOrder"},       {"work_order", "WorkOrder"},
        {"profilefact", "ProfileFact"}, {"profile_fact", "ProfileFact"}, {"credentialref", "CredentialRef"},
        {"credential_ref", "CredentialRef"}, {"referenceasset", "ReferenceAsset"},
        {"reference_asset", "ReferenceAsset"}};
    if (const auto found = named.find(lowered); found != named.end()) return found->second;
    std::string out = lowered;
    // Indexing the first character is valid because an empty type has already returned above. Only
    // an ASCII letter is raised.
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

Result<PortableBackupEnvelope> build_memory_node_backup(db::Connection& store, std::string_view app_version,
                                                        std::int64_t exported_at) {
    const auto records = TRY(list_memory_records(store, false));
    PortableBackupEnvelope envelope;
    auto& payload = envelope.payload;
    // Ids of withheld records, kept so that edges touching them are withheld too; otherwise an
    // edge would still carry such an id into the file.
    std::set<std::string, std::less<>> left_out;
    std::int64_t skipped = 0;
    for (const auto& record : records) {
        auto node_type = memory_node_backup_type(record);
        // One condition is enough to withhold the record. The data is tested as serialized text,
        // so a match in a nested member or a member name counts as well.
        if (record.field_classification != MemoryFieldClassification::standard || node_type == "CredentialRef" ||
            is_sensitive_or_secret_text(record.title) || is_sensitive_or_secret_text(to_compact_json(record.data))) {
            left_out.insert(record.memory_id);
            ++skipped;
            continue;
        }
        // A timestamp that cannot be parsed ends the whole export with an error; it does not count
        // as a skip.
        const auto created_at = TRY(parse_node_timestamp_millis(record.created_at));
        const auto updated_at = TRY(parse_node_timestamp_millis(record.updated_at));
        // The title goes through redaction, but the data is copied as it stands, so the check
        // above is what guards it.
        payload.nodes.push_back(PortableBackupNode{record.memory_id, std::move(node_type),
                                                   redact_memory_text(record.title, backup_label_chars), record.data,
                                                   created_at, updated_at, exported_node_schema_version});
    }
    // Sorting by id makes the order independent of the listing, and also settles which node the
    // pinned identity search below meets first.
    std::ranges::sort(payload.nodes, {}, &PortableBackupNode::node_id);

    const auto edges = TRY(list_memory_node_edges(store, exported_edge_limit));
    for (const auto& edge : edges) {
        if (left_out.contains(edge.from_node_id) || left_out.contains(edge.to_node_id) ||
            is_sensitive_or_secret_text(to_compact_json(edge.payload))) {
            // Nodes and edges share one counter: a withheld record with two listed edges adds
            // three.
            ++skipped;
            continue;
        }
        const auto created_at = TRY(parse_node_timestamp_millis(edge.created_at));
        const auto updated_at = TRY(parse_node_timestamp_millis(edge.updated_at));
        payload.edges.push_back(PortableBackupEdge{edge.edge_id, edge.edge_type, edge.from_node_id, edge.to_node_id,
                                                   edge.payload, created_at, updated_at, edge.schema_version});
    }
    std::ranges::sort(payload.edges, {}, &PortableBackupEdge::edge_id);

    // Pins the first profile fact, in id order, that has the key "preferred_name" and a value that
    // is not blank. The key is trimmed but not canonicalized, so "Preferred_Name" does not match.
    // Without a match the envelope has no pinned identity.
    for (const auto& node : payload.nodes) {
        if (node.node_type != "ProfileFact") continue;
        const auto* key = text_member(node.payload, "key");
        const auto value = trimmed_text_member(node.payload, "value");
        if (!key || trim_unicode_whitespace(*key) != "preferred_name" || !value) continue;
        // A missing, blank or non-text member becomes an empty string, so only the key and value
        // are required for the pin.
        const auto member = [&](std::string_view name) { return trimmed_text_member(node.payload, name).value_or(""); };
        payload.pinned_identity = PortablePinnedIdentity{node.node_id,          "preferred_name",      *value,
                                                         member("scope"),       member("sourceAgent"), member("provenance"),
                                                         member("confidence"), node.updated_at};
        break;
    }

    // Counted from the finished payload, so withheld records are not included.
    envelope.counts.fact_count = std::ranges::count(payload.nodes, std::string_view("ProfileFact"),
                                                    [](const PortableBackupNode& n) -> std::string_view { return n.node_type; });
    envelope.counts.node_count = static_cast<std::int64_t>(payload.nodes.size());
    envelope.counts.edge_count = static_cast<std::int64_t>(payload.edges.size());
    envelope.counts.sensitive_skipped_count = skipped;
    envelope.schema = std::string(portable_backup_schema);
    envelope.format_version = portable_backup_format_version;
    envelope.app_version = std::string(trim_unicode_whitespace(app_version));
    envelope.exported_at = exported_at;
    // The same check the import applies, so an envelope it would refuse for this reason fails
    // here, before export touches the destination.
    TRY(validate_memory_node_backup(envelope));
    return envelope;
}

Result<MemoryNodeBackupExportResult> export_memory_node_backup_file(db::Connection& store, std::string_view path,
                                                                    std::string_view app_version,
                                                                    std::int64_t exported_at) {
    const auto envelope = TRY(build_memory_node_backup(store, app_version, exported_at));
    const auto text = TRY(write_memory_node_backup_json(envelope));
    // Never written in place: a failed write must not destroy an earlier backup at this path.
    TRY(replace_file_atomically(std::filesystem::path(std::string(path)), text));
    // The size is the length of the serialized text in bytes, not in characters.
    return MemoryNodeBackupExportResult{std::string(path), backup_file_name(path), envelope.counts, envelope.exported_at,
                                        static_cast<std::int64_t>(text.size())};
}

nlohmann::json build_backup_import_data(const nlohmann::json& payload, bool profile_fact) {
    // Works on a copy. A payload that is not an object is wrapped, so the text "x" becomes
    // {"value": "x"} and the members below can be added.
    nlohmann::json data = payload.is_object() ? payload : nlohmann::json{{"value", payload}};
    if (profile_fact) {
        // This points into data, so the old value has to be copied before "provenance" is
        // overwritten. A fact from "user" keeps "originalProvenance" "user"; one already marked
        // "import" keeps whatever original it carried.
        const auto* provenance = text_member(data, "provenance");
        if (provenance && !trim_unicode_whitespace(*provenance).empty() && *provenance != "import")
            data["originalProvenance"] = *provenance;
        data["provenance"] = "import";
    }
    data["importProvenance"] = "import";
    return data;
}

Result<NodeBackupImportSummary> apply_memory_node_backup(db::Connection& store, const PortableBackupEnvelope& envelope,
                                                         const BackupImportScope& scope) {
    TRY(validate_memory_node_backup(envelope));
    // Mirrors the store during the import and is updated after each write, so a later node with
    // the same target is compared with the record just written, not with the one listed at the
    // start.
    std::map<std::string, MemoryRecord, std::less<>> live;
    // Canonical fact key to record id. Any listed record with a usable key takes part, not only
    // profile facts.
    std::map<std::string, std::string, std::less<>> fact_keys;
    auto records = TRY(list_memory_records(store, false));
    for (auto& record : records) {
        if (const auto key = trimmed_text_member(record.data, "key")) {
            // Several records with one key: the most recently updated (listed first) wins.
            if (auto canonical = canonicalize_memory_fact_key(*key); !canonical.empty())
                fact_keys.emplace(std::move(canonical), record.memory_id);
        }
        // The id is copied first because the record that holds it is moved in the same call.
        auto id = record.memory_id;
        live.emplace(std::move(id), std::move(record));
    }

    NodeBackupImportSummary summary;
    std::map<std::string, std::string, std::less<>> node_targets;
    for (const auto& node : envelope.payload.nodes) {
        const bool is_profile_fact = node.node_type == "ProfileFact";
        std::string fact_key;
        if (is_profile_fact)
            if (const auto key = trimmed_text_member(node.payload, "key")) fact_key = canonicalize_memory_fact_key(*key);
        // A profile fact is matched by its key before its id. If node "n1" has the key of stored
        // record "m7", the import updates "m7" and adds no second record for that fact.
        std::string target = node.node_id;
        if (!fact_key.empty())
            if (const auto found = fact_keys.find(fact_key); found != fact_keys.end()) target = found->second;
        // Recorded before the skip check, so that edges of a skipped node are still redirected to
        // the stored record.
        node_targets[node.node_id] = target;

        const auto existing_entry = live.find(target);
        const MemoryRecord* existing = existing_entry == live.end() ? nullptr : &existing_entry->second;
        if (existing) {
            const auto stored_millis = parse_node_timestamp_millis(existing->updated_at);
            // An equal time is a skip, and so is a stored time that cannot be parsed: a record is
            // replaced only when it is known to be older. With 2000 stored, a node at 2000 is
            // skipped and one at 2001 is written.
            if (!stored_millis || *stored_millis >= node.updated_at) {
                ++summary.nodes_skipped;
                continue;
            }
        }
        const auto updated_at = TRY(backup_millis_text(node.updated_at));
        std::string created_at;
        // An update keeps the stored creation time; the backup's value is used, and range-checked,
        // only for a new record.
        if (existing) created_at = existing->created_at;
        else created_at = TRY(backup_millis_text(node.created_at));

        auto data = build_backup_import_data(node.payload, is_profile_fact);
        const auto* key_member = text_member(data, "key");
        // Without a text key the target id takes its place, so the key is derived from something
        // for each node.
        const auto key = canonicalize_memory_fact_key(key_member ? *key_member : target);
        const auto* value_member = text_member(data, "value");
        // A value that is missing or not a text, such as a number, falls back to the node's label.
        const auto value = redact_memory_text(value_member ? *value_member : node.label, backup_markdown_chars);
        const auto* agent_member = text_member(data, "sourceAgent");
        const std::string source_agent =
            agent_member && !trim_unicode_whitespace(*agent_member).empty() ? *agent_member : scope.agent_id;
        // Case is ignored. A missing or unknown word ends up at the middle score, 0.65.
        const auto confidence_word = lower_ascii(trimmed_text_member(data, "confidence").value_or("medium"));
        const std::int64_t revision = existing ? existing->revision + 1 : 1;

        MemoryRecord record;
        record.memory_id = target;
        record.kind = kind_for_node_type(node.node_type, key);
        record.title = redact_memory_text(node.label, backup_label_chars);
        record.markdown = value;
        record.project_id = trimmed_text_member(data, "projectId");
        record.thread_id = trimmed_text_member(data, "sourceConversationId");
        record.tags = {"orvel-node", "portable-backup-import"};
        record.provenance = MemoryProvenance{"portable_backup_import", scope.account_ref, source_agent, scope.device_id,
                                             updated_at, {}};
        if (auto message = trimmed_text_member(data, "sourceMessageId"))
            record.provenance.evidence_refs.push_back(std::move(*message));
        // The move comes after the last use of the key, value and agent pointers, which point into
        // data, and after the other members are read from it.
        record.data = std::move(data);
        record.confidence = confidence_word == "low" ? 0.35 : confidence_word == "high" ? 0.9 : 0.65;
        record.assertion_state = MemoryAssertionState::active;
        // Links the new revision to the event it replaces; a new record has no such link.
        if (existing) record.correction_of = existing->event_id;
        record.revision = revision;
        record.tombstone = false;
        record.hlc = HybridLogicalClock{updated_at, revision, scope.device_id};
        record.origin_device_id = scope.device_id;
        // A profile fact's event id is made from its key and redacted value, another node's from
        // its target and backup time. The target is hashed, so the raw id does not appear in the
        // event id.
        record.event_id = is_profile_fact ? profile_fact_event_id(key, value)
                                          : fmt::format("backup-import:{}:{}", sha256_hex_of_text(target), node.updated_at);
        record.created_at = created_at;
        record.updated_at = updated_at;
        record.field_classification = MemoryFieldClassification::standard;

        // Passes the revision this write builds on: 4 when the new record is revision 5, and 0
        // when nothing was stored. The record is moved away here, so the code below reads the
        // returned one.
        auto outcome = TRY(write_memory_record_to_store(store, existing ? existing->revision : 0, std::move(record)));
        if (!fact_key.empty()) {
            // Lets a later node in the same backup with this key land on the same record even if
            // its id differs.
            fact_keys[fact_key] = target;
            // The embedding is built from the record the write returned, with an empty text when
            // its value is not a string.
            const auto* written_value = text_member(outcome.record.data, "value");
            TRY(upsert_profile_fact_embedding(store, target, outcome.record.event_id, fact_key,
                                              written_value ? *written_value : std::string(),
                                              outcome.record.updated_at));
        }
        // The existing pointer refers to an entry of live, so it is tested here before that entry
        // is overwritten.
        ++(existing ? summary.nodes_updated : summary.nodes_added);
        live.insert_or_assign(target, std::move(outcome.record));
    }

    for (const auto& edge : envelope.payload.edges) {
        // An id that is not among the backup's nodes is used unchanged. The returned reference is
        // to the map or to the envelope's own string, and both outlive the row.
        const auto endpoint = [&](const std::string& id) -> const std::string& {
            const auto found = node_targets.find(id);
            return found == node_targets.end() ? id : found->second;
        };
        MemoryNodeEdge row;
        row.edge_type = edge.edge_type;
        row.from_node_id = endpoint(edge.from_node_id);
        row.to_node_id = endpoint(edge.to_node_id);
        // Computed from the redirected endpoints; the id in the backup is not used. Two edges of
        // one type whose nodes were merged into the same records thus share one row, and the
        // update time decides between them.
        row.edge_id = edge_digest_of(row.edge_type, row.from_node_id, row.to_node_id);
        const auto stored = TRY(read_memory_node_edge_times(store, row.edge_id));
        if (stored) {
            const auto stored_millis = parse_node_timestamp_millis(stored->updated_at);
            // The same rule as for nodes: equal, newer or unreadable stored times keep the stored
            // edge.
            if (!stored_millis || *stored_millis >= edge.updated_at) {
                ++summary.edges_skipped;
                continue;
            }
        }
        if (stored) row.created_at = stored->created_at;
        else row.created_at = TRY(backup_millis_text(edge.created_at));
        row.updated_at = TRY(backup_millis_text(edge.updated_at));
        // False leaves an edge's own "provenance" member untouched; only "importProvenance" is
        // added.
        row.payload = build_backup_import_data(edge.payload, false);
        row.schema_version = edge.schema_version;
        TRY(upsert_imported_memory_node_edge(store, row));
        ++(stored ? summary.edges_updated : summary.edges_added);
    }
    // Carried over from the envelope: it tells how much the export withheld, not what this import
    // skipped.
    summary.sensitive_skipped_count = envelope.counts.sensitive_skipped_count;
    return summary;
}

Result<NodeBackupImportSummary> import_memory_node_backup_file(db::Connection& store, std::string_view path,
                                                               const BackupImportScope& scope) {
    const auto text = TRY(read_backup_text(path));
    if (trim_unicode_whitespace(text).empty()) return fail("The selected backup file is empty.");
    auto envelope = parse_memory_node_backup(text);
    // Whatever the parser reports is replaced by this one message.
    if (!envelope) return fail("The selected file is not valid ORVEL Node backup JSON.");
    // Apply validates again because it can also be called directly with an envelope that did not
    // come from a file.
    TRY(validate_memory_node_backup(*envelope));
    return apply_memory_node_backup(store, *envelope, scope);
}

}  // namespace orvel
