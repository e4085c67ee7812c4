/*
 * Deletes the signed-in account's local state from the workspace database, after a verified backup
 * and inside one transaction that also stores a receipt. start_fresh_app sets the order:
 * confirmation, authority lock, backup, the optional attach and backup of the account's memory
 * database, then the transaction around clear_start_fresh_categories, and last the receipt file
 * and the cache hook. One StartFreshReceipt travels through these steps and collects the backup's
 * data and the row counts. A failure inside the transaction rolls it back.
 */
#include "maintenance/start_fresh_reset.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/json_text_reader.h"
#include "maintenance/start_fresh_backup.h"
#include "workspace/receipts.h"

namespace orvel {
namespace {

// This list, kQuarnTables and kNodeMemoryTables are cleared by owner, so a table added to them
// needs an owner_account_ref column. The names are spliced into SQL text, because SQLite cannot
// bind a table name, and must stay constants. The array size has to move with the list: too many
// names do not compile, too few leave empty names at the end.
constexpr std::array<std::string_view, 34> kContinuityTables = {
    "overwatch_work_events", "overwatch_account_sequences", "ombrel_session_requests", "ombrel_device_sessions",
    "ombrel_continuity_served_cursors", "ombrel_continuity_cursors", "ombrel_continuity_idempotency",
    "ombrel_continuity_gaps", "ombrel_continuity_conflicts", "ombrel_continuity_receipts",
    "ombrel_continuity_blob_manifests", "ombrel_continuity_avatar_assets", "ombrel_continuity_active_thinking_cards",
    "ombrel_continuity_attachments", "ombrel_continuity_tool_cards", "ombrel_continuity_rich_message_blocks",
    "ombrel_continuity_receipt_projection", "ombrel_continuity_conversation_participants",
    "ombrel_continuity_messages", "ombrel_continuity_conversation_stream_bindings",
    "ombrel_continuity_conversations", "ombrel_continuity_contacts_agents", "ombrel_continuity_entities",
    "ombrel_continuity_ledger", "ombrel_continuity_ledger_archive", "ombrel_export_receipts",
    "ombrel_imported_agents", "ombrel_sync_cursors", "ombrel_sync_domains", "ombrel_pairing_sessions",
    "ombrel_pairing_bootstraps", "ombrel_devices", "ombrel_trusted_devices", "ombrel_sync_state"};
constexpr std::array<std::string_view, 9> kQuarnTables = {
    "quarn_tool_approvals", "quarn_run_iterations", "quarn_request_id_reconciliations",
    "quarn_provider_history_repairs", "quarn_receipts", "quarn_tool_calls", "quarn_runs", "quarn_messages",
    "quarn_conversations"};
constexpr std::array<std::string_view, 5> kNodeMemoryTables = {
    "ombrel_orvel_node_edges", "ombrel_orvel_node_events", "ombrel_orvel_node_nodes", "ombrel_orvel_node_summary",
    "quarn_legacy_memory_documents"};
// Emptied without an owner filter, first in the main database and then, when it is attached, in
// the account's own memory database.
constexpr std::array<std::string_view, 19> kMemoryTables = {
    "memory_node_embeddings", "memory_node_edges", "memory_node_context_boundaries", "memory_node_cognition_tasks",
    "memory_node_runtime_state", "memory_node_events", "memory_sealed_fields", "memory_event_candidates",
    "memory_event_collisions", "memory_conflicts", "memory_agent_shares", "memory_cognition_jobs",
    "memory_receipts", "memory_record_versions", "memory_events", "memory_records", "memory_agent_links",
    "memory_notes", "memory_vault"};

// The scope texts label the row counts in the receipt, so they should be changed together with the
// table lists they describe.
constexpr std::string_view kContinuityScope =
    "Continuity ledger, projections, pairing/trust, sessions, cursors, cached messages and contacts";
constexpr std::string_view kQuarnScope =
    "Quarn runs, conversations, messages, tool calls, approvals, and run receipts";
constexpr std::string_view kMemoryScope =
    "Local Memory and ORVEL Node records, cognition queues, graph, embeddings, and imported Ombrel memory";

// Guards the upper end only, which suffices for row counts, as they are not negative. With a one
// below the maximum and b = 5, a is greater than the maximum minus 5, so the maximum itself is
// returned and nothing overflows.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// The signed-in account's own memory database, attached to the workspace's
// connection for the reset: its records live there, not in the main database.
constexpr std::string_view kAccountMemorySchema = "account_memory";

// Tables of subsystems this build has not created yet hold nothing to clear.
Result<bool> table_exists(db::Connection& db, std::string_view table, std::string_view schema = "main") {
    // Each attached database has its own sqlite_master, so the schema selects which one is asked.
    // The schema is spliced in as an identifier, while the table name is a plain value here and
    // can be bound.
    return db.query_one("SELECT EXISTS (SELECT 1 FROM " + std::string(schema) +
                            ".sqlite_master WHERE type = 'table' AND name = ?1)",
                        [](const db::Statement& row) { return row.column_int64(0) != 0; }, table);
}

// A missing table counts as 0 rows, while a failed lookup is an error. The count is read right
// after the DELETE, before another statement can replace it.
Result<std::int64_t> delete_all_rows(db::Connection& db, std::string_view table, std::string_view schema = "main") {
    auto exists = table_exists(db, table, schema);
    if (!exists) return fail("Unable to clear " + std::string(table) + ": " + exists.error());
    if (!*exists) return std::int64_t{0};
    if (auto deleted = db.execute("DELETE FROM " + std::string(schema) + "." + std::string(table)); !deleted)
        return fail("Unable to clear " + std::string(table) + ": " + deleted.error());
    return db.changes();
}

std::filesystem::path account_memory_database(const std::filesystem::path& root, std::string_view account_ref) {
    return root / "system" / "memory" / "accounts" / std::string(account_ref) / "orvel.db";
}

std::string proof_text(const StartFreshReceipt& r) {
    std::int64_t total = 0;
    // Adds up the scopes: counts of 120, 30 and 7 are recorded as cleared_rows=157.
    for (const auto& scope : r.cleared) total = saturating_add(total, scope.row_count);
    return "backup=" + r.backup_path + "\nsha256=" + r.backup_sha256 + "\ncleared_rows=" + std::to_string(total) +
           "\nclear_quarn=" + (r.clear_quarn ? "true" : "false") + "\nclear_memory=" +
           (r.clear_memory ? "true" : "false") + "\naccount_credentials_preserved=true\nphone_data_untouched=true";
}

// Must run inside the caller's open transaction: it returns at the first error and leaves undoing
// the earlier deletes to the caller's ROLLBACK.
Status clear_start_fresh_categories(db::Connection& db, const AccountAuthority& authority,
                                    const StartFreshServices& services, bool account_memory_attached,
                                    StartFreshReceipt& receipt) {
    // Repeated inside the transaction, since the backup took time after the check in
    // start_fresh_app. From here on the write lock keeps other connections from changing the main
    // database.
    TRY(require_unchanged_account_authority(db, authority));
    const auto& owner = authority.active_account_ref;
    receipt.cleared.push_back({std::string(kContinuityScope), TRY(delete_owner_rows_from_tables(db, kContinuityTables, owner))});
    if (receipt.clear_quarn)
        receipt.cleared.push_back({std::string(kQuarnScope), TRY(delete_owner_rows_from_tables(db, kQuarnTables, owner))});
    if (receipt.clear_memory) {
        // All memory tables add to one count under a single scope, although these go by owner and
        // the next ones are emptied whole.
        auto count = TRY(delete_owner_rows_from_tables(db, kNodeMemoryTables, owner));
        for (const auto table : kMemoryTables) count = saturating_add(count, TRY(delete_all_rows(db, table)));
        if (account_memory_attached)
            for (const auto table : kMemoryTables)
                count = saturating_add(count, TRY(delete_all_rows(db, table, kAccountMemorySchema)));
        receipt.cleared.push_back({std::string(kMemoryScope), count});
    }
    // Comes after the deletes, because the sync tables are in the list just cleared and rows added
    // earlier would be lost again.
    if (services.ensure_sync_defaults) TRY(services.ensure_sync_defaults(db));
    // Checks once more after the deletes and the hook, so a reset that altered the account
    // authority itself is not committed.
    TRY(require_unchanged_account_authority(db, authority));
    // The receipt row is written in the same transaction as the deletes, so the two are kept or
    // rolled back together. It comes last because proof_text sums the finished scopes.
    receipt.receipt_id = "receipt.start-fresh." + new_uuid_v4_hex();
    return insert_receipt(db, Receipt{receipt.receipt_id, receipt.reset_at, "Start fresh",
                                      "ORVEL OS local continuity state", "completed", proof_text(receipt)});
}

}  // namespace

// The confirmation word is only read here; start_fresh_app compares it.
Result<StartFreshAppInput> StartFreshAppInput_deserialize_value(const nlohmann::json& value) {
    StartFreshAppInput input;
    ValueField fields[] = {
        value_text_field("confirm", input.confirm),
        value_bool_field("clearQuarn", input.clear_quarn, false),
        value_bool_field("clearMemory", input.clear_memory, false),
    };
    TRY(read_value_record(value, "StartFreshAppInput", fields, false, true));
    return input;
}

std::string StartFreshReceipt_serialize(const StartFreshReceipt& r, bool pretty) {
    nlohmann::ordered_json cleared = nlohmann::ordered_json::array();
    for (const auto& scope : r.cleared) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["scope"] = scope.scope;
        entry["rowCount"] = scope.row_count;
        cleared.push_back(std::move(entry));
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["receiptId"] = r.receipt_id;
    json["status"] = r.status;
    json["backupPath"] = r.backup_path;
    json["backupSha256"] = r.backup_sha256;
    json["backupByteLength"] = r.backup_byte_length;
    json["sqliteIntegrity"] = r.sqlite_integrity;
    json["cleared"] = std::move(cleared);
    json["preserved"] = r.preserved;
    json["clearQuarn"] = r.clear_quarn;
    json["clearMemory"] = r.clear_memory;
    json["resetAt"] = r.reset_at;
    const auto replace = nlohmann::json::error_handler_t::replace;
    // The pretty form, indented by two spaces and ended by a line feed, is what the receipt file
    // holds; the other form is a single line without one. Bytes that are not UTF-8 are replaced,
    // so they do not make dump throw.
    return pretty ? json.dump(2, ' ', false, replace) + "\n" : json.dump(-1, ' ', false, replace);
}

// Skips tables that are not there and stops at the first failure. Rows deleted before that stay
// deleted unless the caller rolls back, so it belongs inside a transaction.
Result<std::int64_t> delete_owner_rows_from_tables(db::Connection& db, std::span<const std::string_view> tables,
                                                   std::string_view owner) {
    std::int64_t total = 0;
    for (const auto table : tables) {
        const std::string name(table);
        auto exists = table_exists(db, table);
        if (!exists) return fail("Unable to clear " + name + ": " + exists.error());
        if (!*exists) continue;
        if (auto deleted = db.run("DELETE FROM " + name + " WHERE owner_account_ref = ?1", owner); !deleted)
            return fail("Unable to clear " + name + ": " + deleted.error());
        total = saturating_add(total, db.changes());
    }
    return total;
}

Result<StartFreshReceipt> start_fresh_app(db::Connection& db, const std::filesystem::path& root,
                                          const StartFreshAppInput& input, const StartFreshServices& services) {
    // An exact comparison: "reset" or "RESET " with a trailing space is refused before anything is
    // locked, copied or deleted.
    if (input.confirm != "RESET") return fail(std::string(kTypeResetExactly));
    const Clock& clock = services.clock ? *services.clock : system_clock();
    // Held until the function returns, so it spans the backup, the transaction and the receipt
    // file.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(require_account_authority(db));
    TRY(require_unchanged_account_authority(db, authority));
    StartFreshReceipt receipt;
    receipt.status = "completed";
    // Read once and also passed on as the manifest's capturedAt, so both records carry the same
    // time. It lies before the backup, not at the commit.
    receipt.reset_at = now_rfc3339_utc(clock);
    receipt.clear_quarn = input.clear_quarn;
    receipt.clear_memory = input.clear_memory;
    receipt.preserved = start_fresh_preserved_labels();
    // A failure here returns before the transaction starts, with no row deleted.
    const auto backup = TRY(take_start_fresh_backup(
        db, {root, authority.active_account_ref, input.clear_quarn, input.clear_memory, receipt.reset_at}, clock));
    receipt.backup_path = backup.file.string();
    receipt.backup_sha256 = backup.sha256;
    receipt.backup_byte_length = backup.byte_length;
    receipt.sqlite_integrity = backup.integrity;
    // Clearing memory clears the account's own memory database too, backed up
    // beside the workspace's first.
    const auto memory_database = account_memory_database(root, authority.active_account_ref);
    std::error_code missing;
    // With the error code argument a missing file reads as false and does not throw; an account
    // without a memory database is then reset without the attach.
    const bool attach = input.clear_memory && std::filesystem::is_regular_file(memory_database, missing);
    if (attach) {
        if (auto attached = db.run("ATTACH DATABASE ?1 AS " + std::string(kAccountMemorySchema), memory_database.string());
            !attached)
            return fail("Unable to open the account's memory database: " + attached.error());
    }
    // The connection outlives this call, so each later exit has to release the schema name or the
    // next ATTACH would find it taken. It must come after COMMIT or ROLLBACK, because SQLite
    // refuses to detach a database that is still in a transaction.
    const auto detach = [&] {
        if (attach) (void)db.execute("DETACH DATABASE " + std::string(kAccountMemorySchema));
    };
    if (attach) {
        const auto copy = backup.folder / "memory-before-reset.sqlite3";
        // data() may serve as a C string here because the view covers a whole literal, which ends
        // in a null character.
        auto copied = write_start_fresh_backup(db, copy, kAccountMemorySchema.data());
        if (copied) {
            // A failed check is folded into the copy's status, so both cases share the one exit
            // below that detaches.
            if (auto verified = verify_start_fresh_backup(copy); !verified) copied = fail(verified.error());
        }
        if (!copied) {
            detach();
            return fail(copied.error());
        }
    }
    if (auto begun = db.execute("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;"); !begun) {
        detach();
        return fail("Unable to begin Start fresh reset: " + begun.error());
    }
    // The receipt may be partly filled at this point; it is dropped with the error and never
    // reaches the caller.
    if (auto cleared = clear_start_fresh_categories(db, authority, services, attach, receipt); !cleared) {
        (void)db.execute("ROLLBACK");
        detach();
        return fail(cleared.error());
    }
    // A refused COMMIT (a deferred foreign key) leaves the transaction open: it is
    // rolled back here rather than left to the connection's close.
    if (auto committed = db.execute("COMMIT"); !committed) {
        (void)db.execute("ROLLBACK");
        detach();
        return fail("Unable to commit Start fresh reset: " + committed.error());
    }
    detach();
    // The receipt file first: a failure of the cache clear then still leaves the
    // record of a reset that did happen.
    TRY(write_start_fresh_metadata_file(backup.folder / "reset-receipt.json", StartFreshReceipt_serialize(receipt, true)));
    // Optional, and run after the commit: an error from here or from the receipt file reaches the
    // caller although the rows are already gone.
    if (services.clear_pairing_setup_code_cache) TRY(services.clear_pairing_setup_code_cache());
    return receipt;
}

}  // namespace orvel
