#include "ombrel/ledger/continuity_row_readers.h"

#include "core/column_types.h"
#include "core/json.h"

namespace orvel {

namespace {

namespace column = account_columns;

nlohmann::ordered_json optional_member(const std::optional<std::string>& value) { return json_or_null(value); }

Result<nlohmann::ordered_json> lenient_json(const db::Statement& row, int index) {
    return parse_json_text_or_empty_object(TRY(column::text(row, index)));
}

// Each reader sets its members one statement at a time: g++ leaks the members
// a braced list has already built when a TRY inside the list returns.
template <class Reader>
Result<nlohmann::ordered_json> read_rows(WorkspaceDatabase& db, std::string_view sql, std::string_view account_ref,
                                         Reader&& read) {
    auto rows = TRY(db.query_all(sql, std::forward<Reader>(read), account_ref));
    auto list = nlohmann::ordered_json::array();
    for (auto& row : rows) list.push_back(std::move(row));
    return list;
}

}  // namespace

Result<nlohmann::ordered_json> read_ombrel_device_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    const std::string account(account_ref);
    return read_rows(
        db,
        "SELECT id, label, platform, device_fingerprint_hash, status, paired_at, last_seen_at, metadata_json FROM "
        "ombrel_devices WHERE owner_account_ref = ?1 ORDER BY last_seen_at DESC, label ASC",
        account_ref, [&account](const db::Statement& r) -> Result<nlohmann::ordered_json> {
            nlohmann::ordered_json row;
            row["ownerAccountRef"] = account;
            row["id"] = TRY(column::text(r, 0));
            row["label"] = TRY(column::text(r, 1));
            row["platform"] = TRY(column::text(r, 2));
            row["deviceFingerprintHash"] = optional_member(TRY(column::optional_text(r, 3)));
            row["status"] = TRY(column::text(r, 4));
            row["pairedAt"] = optional_member(TRY(column::optional_text(r, 5)));
            row["lastSeenAt"] = optional_member(TRY(column::optional_text(r, 6)));
            row["metadata"] = TRY(lenient_json(r, 7));
            return row;
        });
}

Result<nlohmann::ordered_json> read_ombrel_sync_domain_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, label, direction, status, description FROM ombrel_sync_domains WHERE "
                     "owner_account_ref = ?1 ORDER BY label ASC",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         nlohmann::ordered_json row;
                         row["id"] = TRY(column::text(r, 0));
                         row["label"] = TRY(column::text(r, 1));
                         row["direction"] = TRY(column::text(r, 2));
                         row["status"] = TRY(column::text(r, 3));
                         row["description"] = TRY(column::text(r, 4));
                         return row;
                     });
}

Result<nlohmann::ordered_json> read_ombrel_sync_cursor_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    const std::string account(account_ref);
    return read_rows(db,
                     "SELECT domain_id, cursor, item_count, metadata_json, updated_at FROM ombrel_sync_cursors WHERE "
                     "owner_account_ref = ?1 ORDER BY domain_id ASC",
                     account_ref, [&account](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         nlohmann::ordered_json row;
                         row["ownerAccountRef"] = account;
                         row["domainId"] = TRY(column::text(r, 0));
                         row["cursor"] = optional_member(TRY(column::optional_text(r, 1)));
                         row["itemCount"] = TRY(column::integer(r, 2));
                         row["metadata"] = TRY(lenient_json(r, 3));
                         row["updatedAt"] = TRY(column::text(r, 4));
                         return row;
                     });
}

Result<nlohmann::ordered_json> read_orvel_node_node_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, label, kind, metadata_json, updated_at FROM ombrel_orvel_node_nodes WHERE "
                     "owner_account_ref = ?1 ORDER BY label ASC LIMIT 1000",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         nlohmann::ordered_json row;
                         row["id"] = TRY(column::text(r, 0));
                         row["label"] = TRY(column::text(r, 1));
                         row["kind"] = TRY(column::text(r, 2));
                         row["metadata"] = TRY(lenient_json(r, 3));
                         row["updatedAt"] = TRY(column::text(r, 4));
                         return row;
                     });
}

Result<nlohmann::ordered_json> read_orvel_node_edge_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, source_id, target_id, relation, metadata_json, updated_at FROM "
                     "ombrel_orvel_node_edges WHERE owner_account_ref = ?1 ORDER BY relation ASC, id ASC LIMIT 1000",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         nlohmann::ordered_json row;
                         row["id"] = TRY(column::text(r, 0));
                         row["sourceId"] = TRY(column::text(r, 1));
                         row["targetId"] = TRY(column::text(r, 2));
                         row["relation"] = TRY(column::text(r, 3));
                         row["metadata"] = TRY(lenient_json(r, 4));
                         row["updatedAt"] = TRY(column::text(r, 5));
                         return row;
                     });
}

Result<nlohmann::ordered_json> read_orvel_node_event_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, occurred_at, event_type, title, body_md, metadata_json FROM "
                     "ombrel_orvel_node_events WHERE owner_account_ref = ?1 ORDER BY occurred_at DESC, id ASC "
                     "LIMIT 1000",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         nlohmann::ordered_json row;
                         row["id"] = TRY(column::text(r, 0));
                         row["occurredAt"] = TRY(column::text(r, 1));
                         row["eventType"] = TRY(column::text(r, 2));
                         row["title"] = TRY(column::text(r, 3));
                         row["bodyMd"] = TRY(column::text(r, 4));
                         row["metadata"] = TRY(lenient_json(r, 5));
                         return row;
                     });
}

Result<nlohmann::ordered_json> read_ombrel_export_receipt_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, export_root, file_count, agent_count, memory_event_count, redaction_policy, "
                     "manifest_json, created_at FROM ombrel_export_receipts WHERE owner_account_ref = ?1 ORDER BY "
                     "created_at DESC LIMIT 20",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         nlohmann::ordered_json row;
                         row["id"] = TRY(column::text(r, 0));
                         row["exportRoot"] = TRY(column::text(r, 1));
                         row["fileCount"] = TRY(column::integer(r, 2));
                         row["agentCount"] = TRY(column::integer(r, 3));
                         row["memoryEventCount"] = TRY(column::integer(r, 4));
                         row["redactionPolicy"] = TRY(column::text(r, 5));
                         row["manifest"] = TRY(lenient_json(r, 6));
                         row["createdAt"] = TRY(column::text(r, 7));
                         return row;
                     });
}

Result<nlohmann::ordered_json> read_ombrel_imported_agent_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(
        db,
        "SELECT id, slug, name, runtime, role, profile_json, context_md, personality_md, runtime_json, receipts_json, "
        "source_device_id, updated_at FROM ombrel_imported_agents WHERE owner_account_ref = ?1 ORDER BY name ASC",
        account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
            nlohmann::ordered_json row;
            row["id"] = TRY(column::text(r, 0));
            row["slug"] = TRY(column::text(r, 1));
            row["name"] = TRY(column::text(r, 2));
            row["runtime"] = TRY(column::text(r, 3));
            row["role"] = TRY(column::text(r, 4));
            row["profile"] = TRY(lenient_json(r, 5));
            row["contextMd"] = TRY(column::text(r, 6));
            row["personalityMd"] = TRY(column::text(r, 7));
            row["runtimeState"] = TRY(lenient_json(r, 8));
            row["receipts"] = parse_string_list_json_or_empty(TRY(column::text(r, 9)));
            row["sourceDeviceId"] = optional_member(TRY(column::optional_text(r, 10)));
            row["updatedAt"] = TRY(column::text(r, 11));
            return row;
        });
}

}  // namespace orvel
