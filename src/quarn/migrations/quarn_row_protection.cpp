#include "quarn/migrations/quarn_row_protection.h"

#include <optional>
#include <string>
#include <vector>

#include "account/account_reference.h"
#include "core/verified_rows.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/store/quarn_field_cipher.h"

namespace orvel {

namespace {

// The record of how far the start's check has authenticated each table.
constexpr std::string_view kVerifiedRowsCheck = "quarn";

struct ProtectedRow {
    std::string owner;
    std::string row_id;
    std::optional<std::string> sealed;
};

Result<ProtectedRow> read_protected_row(const db::Statement& row) {
    for (int column : {0, 1})
        if (sqlite3_column_type(row.handle(), column) != SQLITE_TEXT)
            return fail("Invalid column type at index " + std::to_string(column) + ", name " +
                        std::string(row.column_name(column)));
    return ProtectedRow{row.column_text(0), row.column_text(1), row.column_optional_text(2)};
}

std::string select_rows_sql(const QuarnProtectedTable& table, std::string_view where) {
    std::string sql = "SELECT owner_account_ref, " + std::string(table.id_column) + ", " +
                      std::string(table.sealed_column) + " FROM " + std::string(table.table);
    if (!where.empty()) sql += " " + std::string(where);
    return sql;
}

Result<std::vector<ProtectedRow>> read_rows(db::Connection& connection, const std::string& sql) {
    return connection.query_all(sql, read_protected_row);
}

std::string row_message(std::string_view text, const QuarnProtectedTable& table, const ProtectedRow& row) {
    return std::string(text) + std::string(table.table) + ":" + row.row_id;
}

bool is_account_bound(const QuarnSealedField& field, std::string_view owner) {
    return field.account_ref && *field.account_ref == owner && field.algorithm == kQuarnFieldAlgorithm &&
           field.ciphertext.starts_with(kQuarnFieldCiphertextPrefix);
}

// Steps shared by both checks: owner, presence, envelope.
Result<QuarnSealedField> check_envelope(const QuarnProtectedTable& table, const ProtectedRow& row) {
    if (!parse_account_authority_ref(row.owner)) return fail(row_message("Quarn v4 row has invalid owner: ", table, row));
    if (!row.sealed) return fail(row_message("Quarn v4 row has no protected representation: ", table, row));
    auto field = read_quarn_sealed_field_json(*row.sealed);
    if (!field) return fail(row_message("Quarn v4 row has invalid sealed data: ", table, row));
    return std::move(*field);
}

// The full check of one row.
Status authenticate_row(db::Connection& connection, ContinuityDataKeyStore& keys, const QuarnProtectedTable& table,
                        const ProtectedRow& row) {
    auto field = TRY(check_envelope(table, row));
    if (!is_account_bound(field, row.owner)) return fail(row_message("Quarn v4 row is not account-bound: ", table, row));
    auto binding = build_quarn_field_binding(row.owner, table.entity_kind, row.row_id, table.field);
    if (!open_quarn_sealed_field_for_migration(connection, keys, row.owner, binding, *row.sealed))
        return fail(row_message("Quarn v4 row failed authentication: ", table, row));
    return {};
}

Result<bool> index_exists(db::Connection& connection, std::string_view name) {
    auto count = TRY(connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1", name));
    return count == 1;
}

}  // namespace

Result<std::int64_t> reseal_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys) {
    std::int64_t rewritten = 0;
    for (const auto& table : kQuarnProtectedTables) {
        auto rows = TRY(read_rows(connection, select_rows_sql(table, "WHERE " + std::string(table.sealed_column) +
                                                                         " IS NOT NULL")));
        const std::string update = "UPDATE " + std::string(table.table) + " SET " + std::string(table.sealed_column) +
                                   " = ?1 WHERE owner_account_ref = ?2 AND " + std::string(table.id_column) + " = ?3";
        for (const auto& row : rows) {
            auto binding = build_quarn_field_binding(row.owner, table.entity_kind, row.row_id, table.field);
            auto resealed = TRY(open_quarn_sealed_field_for_migration(connection, keys, row.owner, binding, *row.sealed));
            if (resealed == *row.sealed) continue;
            TRY(connection.run(update, resealed, row.owner, row.row_id));
            if (connection.changes() != 1) return fail("Quarn account-bound reseal lost its owned row");
            ++rewritten;
        }
    }
    return rewritten;
}

Status authenticate_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys) {
    for (const auto& table : kQuarnProtectedTables) {
        auto rows = TRY(read_rows(connection, select_rows_sql(table, "")));
        for (const auto& row : rows) TRY(authenticate_row(connection, keys, table, row));
    }
    return {};
}

Status check_quarn_protected_rows_at_start(db::Connection& connection, ContinuityDataKeyStore& keys) {
    for (const auto& table : kQuarnProtectedTables) {
        const auto recorded = TRY(read_verified_through(connection, kVerifiedRowsCheck, table.table));
        // Rows written while the check runs wait for the next start.
        const auto newest = TRY(connection.query_scalar<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) FROM " +
                                                                      std::string(table.table)));
        if (newest == 0) continue;
        // A table emptied since (a reset) gives its rowids out again from the start.
        const auto through = newest < recorded ? 0 : recorded;
        const auto rows = TRY(connection.query_all(
            select_rows_sql(table, "WHERE rowid <= ?2 AND (rowid > ?1 OR rowid = ?2)"), read_protected_row, through,
            newest));
        for (const auto& row : rows) TRY(authenticate_row(connection, keys, table, row));
        if (newest > through) TRY(record_verified_through(connection, kVerifiedRowsCheck, table.table, newest));
    }
    return check_quarn_protected_row_envelopes(connection);
}

Status check_quarn_protected_row_envelopes(db::Connection& connection) {
    for (const auto& table : kQuarnProtectedTables) {
        std::string sql = select_rows_sql(table, "");
        if (TRY(index_exists(connection, table.unprotected_index)))
            sql = select_rows_sql(table, "INDEXED BY " + std::string(table.unprotected_index) + " WHERE " +
                                             quarn_unprotected_condition(table.sealed_column));
        auto rows = TRY(read_rows(connection, sql));
        for (const auto& row : rows) {
            auto field = TRY(check_envelope(table, row));
            if (!field.account_ref || *field.account_ref != row.owner)
                return fail(row_message("Quarn v4 row owner is unbound: ", table, row));
        }
    }
    return {};
}

Status check_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  bool authenticates_sealed_fields) {
    if (authenticates_sealed_fields) return authenticate_quarn_protected_rows(connection, keys);
    return check_quarn_protected_row_envelopes(connection);
}

}  // namespace orvel
