/*
 * Turns imported nodes, edges, events and legacy items into clean rows, and writes and reads those
 * rows for the signed-in account. The normalise functions touch no database: they trim, fill
 * defaults, make missing ids and redact. The writers bind what they are handed as it is, so
 * imported input has to pass through the normalise step first. Rows are keyed by the account taken
 * from the current authority, never by one the caller names. Writers fail when nobody is signed
 * in, while readers succeed with an empty value.
 */
#include "ombrel/ledger/orvel_node_memory.h"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <tuple>

#include "account/account_authority.h"
#include "core/column_types.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "ombrel/ledger/continuity_row_readers.h"
#include "ombrel/ledger/sync_import_redaction.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

namespace {

// Absent, empty and blank text all take the fallback, which is used as given, without trimming.
std::string given_or(const std::optional<std::string>& text, std::string_view fallback) {
    auto given = non_empty_trimmed(text ? std::optional<std::string_view>(*text) : std::nullopt);
    return given ? std::move(*given) : std::string(fallback);
}

// Absent metadata becomes an empty object, so the stored column holds {} and not null.
nlohmann::json redacted_metadata(const std::optional<nlohmann::json>& metadata) {
    return metadata ? redact_sensitive_json(*metadata) : nlohmann::json::object();
}

// The first of the members that holds a string with something besides white space, trimmed.
std::optional<std::string> first_text(const nlohmann::json& item, std::initializer_list<std::string_view> members) {
    // A member of the wrong type is passed over and does not end the search: {"id": 7,
    // "receiptId": "r1"} gives "r1" when both names are asked for in that order.
    if (!item.is_object()) return std::nullopt;
    for (auto member : members) {
        const auto found = item.find(member);
        if (found == item.end() || !found->is_string()) continue;
        if (auto text = non_empty_trimmed(found->get_ref<const std::string&>())) return text;
    }
    return std::nullopt;
}

// Signed out: the reader's empty value.
template <class Read>
auto read_for_account(WorkspaceDatabase& db, Read&& read) -> decltype(read(std::string_view())) {
    // The view given to the reader points into this local authority, so it is good only until the
    // reader returns.
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return {};
    return read(authority->active_account_ref);
}

}  // namespace

OmbrelOrvelNodeNode normalize_orvel_node_graph_node(const OmbrelOrvelNodeNodeInput& input,
                                                   std::string_view import_time) {
    // Trimmed before the id is made, so that white space around a label does not matter. Nodes
    // without an id whose labels share a slug get the same id, and a later one updates the earlier
    // row instead of adding another.
    const auto label = std::string(trim_unicode_whitespace(input.label));
    // The values are matched to the struct's fields by position, so this order must follow its
    // declaration.
    return {given_or(input.id, "node-" + slugify_text(label)), label, given_or(input.kind, "memory"),
            redacted_metadata(input.metadata), std::string(import_time)};
}

OmbrelOrvelNodeEdge normalize_orvel_node_edge(const OmbrelOrvelNodeEdgeInput& input, std::string_view import_time) {
    // Settled first because it goes into both the id and the row; a blank relation thus gives the
    // same id as "related".
    const auto relation = given_or(input.relation, "related");
    // The same source, relation and target give the same id again, so a repeated import updates
    // one row. Slugs "a" and "b" with no relation give "edge-a-related-b".
    const auto made_id = fmt::format("edge-{}-{}-{}", slugify_text(input.source_id), slugify_text(relation),
                                     slugify_text(input.target_id));
    return {given_or(input.id, made_id),
            std::string(trim_unicode_whitespace(input.source_id)),
            std::string(trim_unicode_whitespace(input.target_id)),
            relation,
            redacted_metadata(input.metadata),
            std::string(import_time)};
}

OmbrelOrvelNodeEvent normalize_orvel_node_event(const OmbrelOrvelNodeEventInput& input, std::string_view import_time) {
    // Unlike nodes and edges, an event without an id gets a random one, so importing it twice
    // stores two events.
    auto id = non_empty_trimmed(input.id ? std::optional<std::string_view>(*input.id) : std::nullopt);
    return {id ? std::move(*id) : "ombrel-event-" + new_uuid_v4_hyphenated(),
            given_or(input.occurred_at, import_time),
            given_or(input.event_type, "memory_event"),
            given_or(input.title, "ORVEL Node event"),
            redact_secret_lines(input.body_md.value_or("")),
            redacted_metadata(input.metadata)};
}

OmbrelOrvelNodeEvent legacy_sync_item_to_node_event(const nlohmann::json& item, std::string_view kind, std::int64_t index,
                                              std::string_view fallback_time) {
    OmbrelOrvelNodeEvent event;
    // The order sets the preference: an item's own id wins over receiptId, and that over
    // messageId.
    const auto id = first_text(item, {"id", "receiptId", "messageId"});
    const auto slug = id ? slugify_text(*id) : std::string();
    // The kind is part of the id, so a message and a receipt with equal ids stay apart. A message
    // without a usable id at index 3 becomes "ombrel-message-3".
    event.id = fmt::format("ombrel-{}-{}", kind, slug.empty() ? std::to_string(index) : slug);
    const std::string_view default_title = kind == "message"   ? "Ombrel message"
                                           : kind == "receipt" ? "Ombrel receipt"
                                                               : "Ombrel sync event";
    // Redaction runs after the choice of member, so it covers whichever of the three supplied the
    // title.
    event.title = redact_secret_text(first_text(item, {"title", "subject", "action"}).value_or(std::string(default_title)));
    event.body_md = redact_secret_lines(first_text(item, {"body", "bodyMd", "summary", "text"}).value_or(""));
    // Taken as text and not parsed, so the sender's format is kept.
    event.occurred_at =
        first_text(item, {"occurredAt", "createdAt", "updatedAt"}).value_or(std::string(fallback_time));
    event.event_type = fmt::format("{}_sync", kind);
    // The whole item is kept under "record", so members not mapped above survive in redacted form.
    // Each inner pair starts with a string, which is what makes nlohmann build an object here and
    // not an array.
    event.metadata = redact_sensitive_json({{"source", "ombrel_android_sync"}, {"recordType", kind}, {"record", item}});
    return event;
}

// The conflict key includes the account, so two accounts can hold the same node id. On a conflict
// the new values replace the old ones without comparing updated_at: the last write wins, even with
// an older time.
Status upsert_orvel_node_graph_node(WorkspaceDatabase& db, const OmbrelOrvelNodeNode& node) {
    const auto authority = TRY(require_account_authority(db));
    return db.run(
        "INSERT INTO ombrel_orvel_node_nodes (owner_account_ref, id, label, kind, metadata_json, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (owner_account_ref, id) DO UPDATE SET label = excluded.label, kind = "
        "excluded.kind, metadata_json = excluded.metadata_json, updated_at = excluded.updated_at",
        authority.active_account_ref, node.id, node.label, node.kind, to_compact_json(node.metadata),
        node.updated_at);
}

// Source and target are part of what gets replaced, so writing a known edge id with other ends
// moves that edge. The two nodes are not looked up here.
Status upsert_orvel_node_edge(WorkspaceDatabase& db, const OmbrelOrvelNodeEdge& edge) {
    const auto authority = TRY(require_account_authority(db));
    return db.run(
        "INSERT INTO ombrel_orvel_node_edges (owner_account_ref, id, source_id, target_id, relation, metadata_json, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (owner_account_ref, id) DO UPDATE SET "
        "source_id = excluded.source_id, target_id = excluded.target_id, relation = excluded.relation, "
        "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at",
        authority.active_account_ref, edge.id, edge.source_id, edge.target_id, edge.relation,
        to_compact_json(edge.metadata), edge.updated_at);
}

// Metadata is replaced as a whole, not merged, so keys missing from the new event are gone from
// the row.
Status upsert_ombrel_orvel_node_event(WorkspaceDatabase& db, const OmbrelOrvelNodeEvent& event) {
    const auto authority = TRY(require_account_authority(db));
    return db.run(
        "INSERT INTO ombrel_orvel_node_events (owner_account_ref, id, occurred_at, event_type, title, body_md, "
        "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (owner_account_ref, id) DO UPDATE SET "
        "occurred_at = excluded.occurred_at, event_type = excluded.event_type, title = excluded.title, "
        "body_md = excluded.body_md, metadata_json = excluded.metadata_json",
        authority.active_account_ref, event.id, event.occurred_at, event.event_type, event.title, event.body_md,
        to_compact_json(event.metadata));
}

// The fixed id 'default' keeps one summary per account: the first write inserts it and later ones
// replace it.
Status upsert_ombrel_orvel_node_summary(WorkspaceDatabase& db, const OmbrelOrvelNodeMemory& memory) {
    const auto authority = TRY(require_account_authority(db));
    return db.run(
        "INSERT INTO ombrel_orvel_node_summary (owner_account_ref, id, summary_md, detailed_json, updated_at) VALUES "
        "(?1, 'default', ?2, ?3, ?4) ON CONFLICT(owner_account_ref, id) DO UPDATE SET summary_md = "
        "excluded.summary_md, detailed_json = excluded.detailed_json, updated_at = excluded.updated_at",
        authority.active_account_ref, memory.summary_md, to_compact_json(memory.detailed), memory.updated_at);
}

// A plain insert with no conflict clause, unlike the writers above, so a stored receipt is not
// rewritten by a later one.
Status insert_ombrel_export_receipt(WorkspaceDatabase& db, const OmbrelExportReceipt& receipt) {
    const auto authority = TRY(require_account_authority(db));
    return db.run(
        "INSERT INTO ombrel_export_receipts ( owner_account_ref, id, export_root, file_count, agent_count, "
        "memory_event_count, redaction_policy, manifest_json, created_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        authority.active_account_ref, receipt.id, receipt.export_root, receipt.file_count, receipt.agent_count,
        receipt.memory_event_count, receipt.redaction_policy, to_compact_json(receipt.manifest), receipt.created_at);
}

Result<OmbrelOrvelNodeMemory> read_ombrel_orvel_node_memory(WorkspaceDatabase& db) {
    // Begins with the empty memory, so what no row supplies keeps its empty value.
    auto memory = empty_orvel_node_memory();
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return memory;
    const auto summary = TRY(db.query_optional(
        "SELECT summary_md, detailed_json, updated_at FROM ombrel_orvel_node_summary WHERE owner_account_ref = ?1 "
        "AND id = 'default'",
        [](const db::Statement& r) -> Result<std::tuple<std::string, nlohmann::json, std::string>> {
            // Column numbers follow the order of the SELECT list. A column that cannot be read
            // fails the whole read instead of leaving a half-filled summary.
            return std::tuple{TRY(account_columns::text(r, 0)),
                              nlohmann::json(parse_json_text_or_empty_object(TRY(account_columns::text(r, 1)))),
                              TRY(account_columns::text(r, 2))};
        },
        authority->active_account_ref));
    // Having no summary row is no error: nodes, edges and events may exist without one and are
    // still read below.
    if (summary) {
        memory.summary_md = std::get<0>(*summary);
        memory.detailed = std::get<1>(*summary);
        memory.updated_at = std::get<2>(*summary);
    }
    // Each list reads the authority again: an account change midway leaves it empty.
    memory.events = TRY(read_for_account(db, [&db](std::string_view account) {
        return read_orvel_node_event_rows(db, account);
    }));
    memory.nodes = TRY(read_for_account(db, [&db](std::string_view account) {
        return read_orvel_node_node_rows(db, account);
    }));
    memory.edges = TRY(read_for_account(db, [&db](std::string_view account) {
        return read_orvel_node_edge_rows(db, account);
    }));
    // Reached only when all the reads succeed; a failure in any of them is returned in place of a
    // partial memory.
    return memory;
}

// A success with an empty list can mean signed out or nothing imported; the caller cannot tell the
// two apart from this result.
Result<std::vector<OmbrelImportedAgent>> read_ombrel_imported_agents(WorkspaceDatabase& db) {
    return read_for_account(db, [&db](std::string_view account) {
        return read_ombrel_imported_agent_rows(db, account);
    });
}

// Takes the account from the current authority on each call, so after a change of account the next
// call lists the new account's receipts.
Result<std::vector<OmbrelExportReceipt>> read_ombrel_export_receipts(WorkspaceDatabase& db) {
    return read_for_account(db, [&db](std::string_view account) {
        return read_ombrel_export_receipt_rows(db, account);
    });
}

}  // namespace orvel
