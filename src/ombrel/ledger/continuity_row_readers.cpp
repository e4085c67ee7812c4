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
            return nlohmann::ordered_json{{"ownerAccountRef", account},
                                          {"id", TRY(column::text(r, 0))},
                                          {"label", TRY(column::text(r, 1))},
                                          {"platform", TRY(column::text(r, 2))},
                                          {"deviceFingerprintHash", optional_member(TRY(column::optional_text(r, 3)))},
                                          {"status", TRY(column::text(r, 4))},
                                          {"pairedAt", optional_member(TRY(column::optional_text(r, 5)))},
                                          {"lastSeenAt", optional_member(TRY(column::optional_text(r, 6)))},
                                          {"metadata", TRY(lenient_json(r, 7))}};
        });
}

Result<nlohmann::ordered_json> read_ombrel_sync_domain_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, label, direction, status, description FROM ombrel_sync_domains WHERE "
                     "owner_account_ref = ?1 ORDER BY label ASC",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"id", TRY(column::text(r, 0))},
                                                       {"label", TRY(column::text(r, 1))},
                                                       {"direction", TRY(column::text(r, 2))},
                                                       {"status", TRY(column::text(r, 3))},
                                                       {"description", TRY(column::text(r, 4))}};
                     });
}

Result<nlohmann::ordered_json> read_ombrel_sync_cursor_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    const std::string account(account_ref);
    return read_rows(db,
                     "SELECT domain_id, cursor, item_count, metadata_json, updated_at FROM ombrel_sync_cursors WHERE "
                     "owner_account_ref = ?1 ORDER BY domain_id ASC",
                     account_ref, [&account](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"ownerAccountRef", account},
                                                       {"domainId", TRY(column::text(r, 0))},
                                                       {"cursor", optional_member(TRY(column::optional_text(r, 1)))},
                                                       {"itemCount", TRY(column::integer(r, 2))},
                                                       {"metadata", TRY(lenient_json(r, 3))},
                                                       {"updatedAt", TRY(column::text(r, 4))}};
                     });
}

Result<nlohmann::ordered_json> read_orvel_node_node_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, label, kind, metadata_json, updated_at FROM ombrel_orvel_node_nodes WHERE "
                     "owner_account_ref = ?1 ORDER BY label ASC LIMIT 1000",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"id", TRY(column::text(r, 0))},
                                                       {"label", TRY(column::text(r, 1))},
                                                       {"kind", TRY(column::text(r, 2))},
                                                       {"metadata", TRY(lenient_json(r, 3))},
                                                       {"updatedAt", TRY(column::text(r, 4))}};
                     });
}

Result<nlohmann::ordered_json> read_orvel_node_edge_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, source_id, target_id, relation, metadata_json, updated_at FROM "
                     "ombrel_orvel_node_edges WHERE owner_account_ref = ?1 ORDER BY relation ASC, id ASC LIMIT 1000",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"id", TRY(column::text(r, 0))},
                                                       {"sourceId", TRY(column::text(r, 1))},
                                                       {"targetId", TRY(column::text(r, 2))},
                                                       {"relation", TRY(column::text(r, 3))},
                                                       {"metadata", TRY(lenient_json(r, 4))},
                                                       {"updatedAt", TRY(column::text(r, 5))}};
                     });
}

Result<nlohmann::ordered_json> read_orvel_node_event_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, occurred_at, event_type, title, body_md, metadata_json FROM "
                     "ombrel_orvel_node_events WHERE owner_account_ref = ?1 ORDER BY occurred_at DESC, id ASC "
                     "LIMIT 1000",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"id", TRY(column::text(r, 0))},
                                                       {"occurredAt", TRY(column::text(r, 1))},
                                                       {"eventType", TRY(column::text(r, 2))},
                                                       {"title", TRY(column::text(r, 3))},
                                                       {"bodyMd", TRY(column::text(r, 4))},
                                                       {"metadata", TRY(lenient_json(r, 5))}};
                     });
}

Result<nlohmann::ordered_json> read_ombrel_export_receipt_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(db,
                     "SELECT id, export_root, file_count, agent_count, memory_event_count, redaction_policy, "
                     "manifest_json, created_at FROM ombrel_export_receipts WHERE owner_account_ref = ?1 ORDER BY "
                     "created_at DESC LIMIT 20",
                     account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"id", TRY(column::text(r, 0))},
                                                       {"exportRoot", TRY(column::text(r, 1))},
                                                       {"fileCount", TRY(column::integer(r, 2))},
                                                       {"agentCount", TRY(column::integer(r, 3))},
                                                       {"memoryEventCount", TRY(column::integer(r, 4))},
                                                       {"redactionPolicy", TRY(column::text(r, 5))},
                                                       {"manifest", TRY(lenient_json(r, 6))},
                                                       {"createdAt", TRY(column::text(r, 7))}};
                     });
}

Result<nlohmann::ordered_json> read_ombrel_imported_agent_rows(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_rows(
        db,
        "SELECT id, slug, name, runtime, role, profile_json, context_md, personality_md, runtime_json, receipts_json, "
        "source_device_id, updated_at FROM ombrel_imported_agents WHERE owner_account_ref = ?1 ORDER BY name ASC",
        account_ref, [](const db::Statement& r) -> Result<nlohmann::ordered_json> {
            return nlohmann::ordered_json{{"id", TRY(column::text(r, 0))},
                                          {"slug", TRY(column::text(r, 1))},
                                          {"name", TRY(column::text(r, 2))},
                                          {"runtime", TRY(column::text(r, 3))},
                                          {"role", TRY(column::text(r, 4))},
                                          {"profile", TRY(lenient_json(r, 5))},
                                          {"contextMd", TRY(column::text(r, 6))},
                                          {"personalityMd", TRY(column::text(r, 7))},
                                          {"runtimeState", TRY(lenient_json(r, 8))},
                                          {"receipts", parse_string_list_json_or_empty(TRY(column::text(r, 9)))},
                                          {"sourceDeviceId", optional_member(TRY(column::optional_text(r, 10)))},
                                          {"updatedAt", TRY(column::text(r, 11))}};
        });
}

}  // namespace orvel
