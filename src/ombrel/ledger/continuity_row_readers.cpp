/*
 * Reads one account's phone-link tables into typed records. Each reader gives read_rows a fixed
 * query and a lambda that fills one record per row, and read_rows binds the account to the query.
 * The lambdas address columns by position, so a change to a SELECT list must be matched in the
 * indexes below it. Rows come back in the order the query sets, with no sorting afterwards.
 */
#include "ombrel/ledger/continuity_row_readers.h"

#include "core/column_types.h"
#include "core/json.h"

namespace orvel {

namespace {

namespace column = account_columns;

// Lenient about the JSON only: the column must still be text, and a wrong type fails through TRY
// before any parsing. The parentheses matter, because nlohmann can take a braced value as a
// one-element array.
Result<nlohmann::json> lenient_json(const db::Statement& row, int index) {
    return nlohmann::json(parse_json_text_or_empty_object(TRY(column::text(row, index))));
}

// Each reader sets its members one statement at a time: g++ leaks the members
// a braced list has already built when a TRY inside the list returns.
template <class Record, class Reader>
Result<std::vector<Record>> read_rows(WorkspaceDatabase& db, std::string_view sql, std::string_view account_ref,
                                      Reader&& read) {
    // The account is the only value bound, so the SQL may use ?1 and no other parameter. Record
    // cannot be deduced from the arguments, which is why each caller names it.
    return db.query_all(sql, std::forward<Reader>(read), account_ref);
}

}  // namespace

Result<std::vector<OmbrelDevice>> read_ombrel_device_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    // An owned copy for the lambda to put into each record. It is captured by reference, which
    // holds because the rows are read before this function returns.
    const std::string account(account_ref);
    return read_rows<OmbrelDevice>(
        db,
        "SELECT id, label, platform, device_fingerprint_hash, status, paired_at, last_seen_at, metadata_json FROM "
        "ombrel_devices WHERE owner_account_ref = ?1 ORDER BY last_seen_at DESC, label ASC",
        account_ref, [&account](const db::Statement& r) -> Result<OmbrelDevice> {
            OmbrelDevice row;
            // The owner is not selected, since the WHERE clause already fixes it to this account.
            row.owner_account_ref = account;
            row.id = TRY(column::text(r, 0));
            row.label = TRY(column::text(r, 1));
            row.platform = TRY(column::text(r, 2));
            // The fingerprint and both times may be NULL and then stay empty optionals, while a
            // NULL label or status is not provided for.
            row.device_fingerprint_hash = TRY(column::optional_text(r, 3));
            row.status = TRY(column::text(r, 4));
            row.paired_at = TRY(column::optional_text(r, 5));
            row.last_seen_at = TRY(column::optional_text(r, 6));
            row.metadata = TRY(lenient_json(r, 7));
            return row;
        });
}

Result<std::vector<OmbrelSyncDomain>> read_ombrel_sync_domain_rows(WorkspaceDatabase& db,
                                                                   std::string_view account_ref) {
    return read_rows<OmbrelSyncDomain>(
        db,
        "SELECT id, label, direction, status, description FROM ombrel_sync_domains WHERE "
        "owner_account_ref = ?1 ORDER BY label ASC",
        account_ref, [](const db::Statement& r) -> Result<OmbrelSyncDomain> {
            // The account only filters the rows here and is not copied into the record, so the
            // lambda needs no capture.
            OmbrelSyncDomain row;
            row.id = TRY(column::text(r, 0));
            row.label = TRY(column::text(r, 1));
            row.direction = TRY(column::text(r, 2));
            row.status = TRY(column::text(r, 3));
            row.description = TRY(column::text(r, 4));
            return row;
        });
}

Result<std::vector<OmbrelSyncCursor>> read_ombrel_sync_cursor_rows(WorkspaceDatabase& db,
                                                                   std::string_view account_ref) {
    const std::string account(account_ref);
    return read_rows<OmbrelSyncCursor>(
        db,
        "SELECT domain_id, cursor, item_count, metadata_json, updated_at FROM ombrel_sync_cursors WHERE "
        "owner_account_ref = ?1 ORDER BY domain_id ASC",
        account_ref, [&account](const db::Statement& r) -> Result<OmbrelSyncCursor> {
            OmbrelSyncCursor row;
            row.owner_account_ref = account;
            row.domain_id = TRY(column::text(r, 0));
            // A NULL cursor is kept apart from an empty one: the first gives an empty optional,
            // the second an empty string.
            row.cursor = TRY(column::optional_text(r, 1));
            row.item_count = TRY(column::integer(r, 2));
            // Metadata that does not parse becomes {} for this row alone; its cursor and item
            // count are still returned.
            row.metadata = TRY(lenient_json(r, 3));
            row.updated_at = TRY(column::text(r, 4));
            return row;
        });
}

Result<std::vector<OmbrelOrvelNodeNode>> read_orvel_node_node_rows(WorkspaceDatabase& db,
                                                                   std::string_view account_ref) {
    // The limit applies after the ordering, so with 1200 nodes the last 200 by label are left out.
    // Labels have no tie-break, so the order of nodes that share one is not fixed, nor is which of
    // them is kept at the cut.
    return read_rows<OmbrelOrvelNodeNode>(
        db,
        "SELECT id, label, kind, metadata_json, updated_at FROM ombrel_orvel_node_nodes WHERE "
        "owner_account_ref = ?1 ORDER BY label ASC LIMIT 1000",
        account_ref, [](const db::Statement& r) -> Result<OmbrelOrvelNodeNode> {
            OmbrelOrvelNodeNode row;
            row.id = TRY(column::text(r, 0));
            row.label = TRY(column::text(r, 1));
            row.kind = TRY(column::text(r, 2));
            row.metadata = TRY(lenient_json(r, 3));
            row.updated_at = TRY(column::text(r, 4));
            return row;
        });
}

Result<std::vector<OmbrelOrvelNodeEdge>> read_orvel_node_edge_rows(WorkspaceDatabase& db,
                                                                   std::string_view account_ref) {
    // Edges are limited apart from nodes, so an edge may name a source or target that the node
    // read left out. A caller that joins the two lists must allow for an end that is not found.
    return read_rows<OmbrelOrvelNodeEdge>(
        db,
        "SELECT id, source_id, target_id, relation, metadata_json, updated_at FROM "
        "ombrel_orvel_node_edges WHERE owner_account_ref = ?1 ORDER BY relation ASC, id ASC LIMIT 1000",
        account_ref, [](const db::Statement& r) -> Result<OmbrelOrvelNodeEdge> {
            // Both end ids are passed on as stored, with no lookup in the node table.
            OmbrelOrvelNodeEdge row;
            row.id = TRY(column::text(r, 0));
            row.source_id = TRY(column::text(r, 1));
            row.target_id = TRY(column::text(r, 2));
            row.relation = TRY(column::text(r, 3));
            row.metadata = TRY(lenient_json(r, 4));
            row.updated_at = TRY(column::text(r, 5));
            return row;
        });
}

Result<std::vector<OmbrelOrvelNodeEvent>> read_orvel_node_event_rows(WorkspaceDatabase& db,
                                                                     std::string_view account_ref) {
    // occurred_at is read as text, so newest first holds as far as the stored times sort in time
    // order as text. The limit then drops the oldest events, and the id settles equal times so
    // that repeated reads agree.
    return read_rows<OmbrelOrvelNodeEvent>(
        db,
        "SELECT id, occurred_at, event_type, title, body_md, metadata_json FROM "
        "ombrel_orvel_node_events WHERE owner_account_ref = ?1 ORDER BY occurred_at DESC, id ASC "
        "LIMIT 1000",
        account_ref, [](const db::Statement& r) -> Result<OmbrelOrvelNodeEvent> {
            OmbrelOrvelNodeEvent row;
            row.id = TRY(column::text(r, 0));
            row.occurred_at = TRY(column::text(r, 1));
            row.event_type = TRY(column::text(r, 2));
            row.title = TRY(column::text(r, 3));
            row.body_md = TRY(column::text(r, 4));
            row.metadata = TRY(lenient_json(r, 5));
            return row;
        });
}

Result<std::vector<OmbrelExportReceipt>> read_ombrel_export_receipt_rows(WorkspaceDatabase& db,
                                                                         std::string_view account_ref) {
    // Receipts with the same created_at have no tie-break, so their order, and which of them falls
    // inside the 20, is not fixed.
    return read_rows<OmbrelExportReceipt>(
        db,
        "SELECT id, export_root, file_count, agent_count, memory_event_count, redaction_policy, "
        "manifest_json, created_at FROM ombrel_export_receipts WHERE owner_account_ref = ?1 ORDER BY "
        "created_at DESC LIMIT 20",
        account_ref, [](const db::Statement& r) -> Result<OmbrelExportReceipt> {
            OmbrelExportReceipt row;
            row.id = TRY(column::text(r, 0));
            row.export_root = TRY(column::text(r, 1));
            // The counts come from their own columns and not from the manifest, so they survive a
            // manifest that reads as {}.
            row.file_count = TRY(column::integer(r, 2));
            row.agent_count = TRY(column::integer(r, 3));
            row.memory_event_count = TRY(column::integer(r, 4));
            row.redaction_policy = TRY(column::text(r, 5));
            row.manifest = TRY(lenient_json(r, 6));
            row.created_at = TRY(column::text(r, 7));
            return row;
        });
}

Result<std::vector<OmbrelImportedAgent>> read_ombrel_imported_agent_rows(WorkspaceDatabase& db,
                                                                         std::string_view account_ref) {
    // No limit is set here, so every imported agent of the account is loaded, along with its
    // context and personality texts.
    return read_rows<OmbrelImportedAgent>(
        db,
        "SELECT id, slug, name, runtime, role, profile_json, context_md, personality_md, runtime_json, receipts_json, "
        "source_device_id, updated_at FROM ombrel_imported_agents WHERE owner_account_ref = ?1 ORDER BY name ASC",
        account_ref, [](const db::Statement& r) -> Result<OmbrelImportedAgent> {
            OmbrelImportedAgent row;
            row.id = TRY(column::text(r, 0));
            row.slug = TRY(column::text(r, 1));
            row.name = TRY(column::text(r, 2));
            // This is the text column `runtime`; the JSON in runtime_json goes to runtime_state
            // further down.
            row.runtime = TRY(column::text(r, 3));
            row.role = TRY(column::text(r, 4));
            row.profile = TRY(lenient_json(r, 5));
            row.context_md = TRY(column::text(r, 6));
            row.personality_md = TRY(column::text(r, 7));
            row.runtime_state = TRY(lenient_json(r, 8));
            // The column must be text or the read fails; only then is the content read leniently,
            // so text that is not a string list leaves the receipts empty.
            const auto receipts = TRY(column::text(r, 9));
            for (auto& receipt : parse_string_list_json_or_empty(receipts))
                row.receipts.emplace_back(std::move(receipt));
            // The source device may be NULL, and the agent is still returned without one.
            row.source_device_id = TRY(column::optional_text(r, 10));
            row.updated_at = TRY(column::text(r, 11));
            return row;
        });
}

}  // namespace orvel
