#include "ombrel/crypto/continuity_field_verification.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "account/account_reference.h"
#include "core/json.h"
#include "core/time.h"
#include "core/verified_rows.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_protected_projections.h"
#include "ombrel/crypto/continuity_protected_records.h"
#include "ombrel/crypto/continuity_row_records.h"
#include "ombrel/crypto/continuity_rows.h"
#include "ombrel/crypto/protected_column_list.h"

namespace orvel {

namespace {

// The record of how far the passes after a start have proven each table.
constexpr std::string_view kVerifiedRowsCheck = "continuity";

// The active key, loaded once before any table is read.
Result<ContinuityCryptoVerification> start_verification(db::Connection& connection, ContinuityDataKeyStore& keys) {
    auto active = TRY(read_active_data_key_id(connection));
    if (!active) return continuity_crypto_failure(kContinuityKeyMissing);
    auto key = TRY(load_data_key(connection, keys, *active));
    OPENSSL_cleanse(key.key.data(), key.key.size());
    return ContinuityCryptoVerification{*active, 0, 0, now_rfc3339_utc()};
}

Result<ContinuityCryptoVerification> finish_verification(db::Connection& connection,
                                                         ContinuityCryptoVerification verification) {
    verification.plaintext_field_count += TRY(count_plaintext_continuity_fields(connection));
    if (verification.plaintext_field_count != 0) return continuity_verification_failed();
    return verification;
}

// One value of the account-bound layout.
Status verify_account_bound_value(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  const ProtectedColumn& column, const AccountBindingCheckRow& row,
                                  ContinuityCryptoVerification& verification) {
    const bool may_be_null = column.table == "ombrel_continuity_blob_manifests" && column.column == "encryption_json";
    const std::string& owner = row.owner_account_ref;
    if (!parse_account_authority_ref(owner)) return continuity_verification_failed();
    const auto& value = row.stored;
    if (!value) {
        if (!may_be_null) ++verification.plaintext_field_count;
        return {};
    }
    if (!value->starts_with(kProtectedEnvelopeV3Prefix)) {
        ++verification.plaintext_field_count;
        return {};
    }
    const auto envelope = TRY(parse_field_at_rest_text(*value));
    if (envelope.version != 3 || !envelope.account_ref) return continuity_crypto_failure(kContinuityAuthenticationFailed);
    // Opened under its own envelope's binding with the row's owner: a value moved
    // to another row of the same owner passes here, and is refused by the
    // readers, which bind the row.
    const ProtectedFieldBinding binding{.account_ref = owner, .scope = envelope.scope,
                                        .record_id = envelope.record_id, .domain = envelope.domain,
                                        .revision = envelope.revision, .device_id = envelope.device_id,
                                        .field = envelope.field};
    auto plaintext = TRY(open_field_at_rest(connection, keys, binding, *value));
    const bool is_json = parse_json_strict(plaintext).has_value();
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!is_json) return continuity_verification_failed();
    ++verification.protected_field_count;
    return {};
}

// How far the passes have proven a table's rows, and its newest row.
struct TableSpan {
    std::string_view table;
    std::int64_t through = 0, newest = 0;
};

// One span per table of the protected column list, in its order.
Result<std::vector<TableSpan>> read_table_spans(db::Connection& connection) {
    std::vector<TableSpan> spans;
    for (const auto& column : kProtectedContinuityColumns) {
        if (std::ranges::any_of(spans, [&](const TableSpan& span) { return span.table == column.table; })) continue;
        auto through = read_verified_through(connection, kVerifiedRowsCheck, column.table);
        if (!through) return storage_unavailable_from_sql_error(through.error());
        auto newest =
            connection.query_scalar<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) FROM " + std::string(column.table));
        if (!newest) return storage_unavailable_from_sql_error(newest.error());
        // A table emptied since (a reset) gives its rowids out again from the start.
        spans.push_back({column.table, *newest < *through ? 0 : *through, *newest});
    }
    return spans;
}

// The oldest row no pass has proven yet: where the last pass stopped, at a row
// it refused, or where the next one begins.
Result<std::optional<std::int64_t>> first_unproven_row(db::Connection& connection, const TableSpan& span) {
    if (span.through >= span.newest) return std::optional<std::int64_t>();
    auto first = connection.query_scalar<std::int64_t>(
        "SELECT COALESCE(MIN(rowid), 0) FROM " + std::string(span.table) + " WHERE rowid > ?1", span.through);
    if (!first) return storage_unavailable_from_sql_error(first.error());
    return *first == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(*first);
}

// The full proof of the rows of one table that `rows`, a condition on the rowid, selects.
Status verify_table_rows(db::Connection& connection, ContinuityDataKeyStore& keys, std::string_view table,
                         const std::string& rows, ContinuityCryptoVerification& verification) {
    for (const auto& column : kProtectedContinuityColumns) {
        if (column.table != table) continue;
        TRY(for_each_continuity_row(connection, NewAccountBindingCheckRow::sql(column, rows),
                                    [&](const db::Statement& statement) -> Status {
                                        auto row = NewAccountBindingCheckRow::read(statement);
                                        if (!row) return continuity_storage_unavailable();
                                        return verify_account_bound_value(connection, keys, column, row->row,
                                                                          verification);
                                    }));
    }
    verification.plaintext_field_count += TRY(count_plaintext_continuity_fields_in(connection, table, rows));
    if (verification.plaintext_field_count != 0) return continuity_verification_failed();
    return {};
}

Status record_through(db::Connection& connection, std::string_view table, std::int64_t rowid) {
    if (auto recorded = record_verified_through(connection, kVerifiedRowsCheck, table, rowid); !recorded)
        return storage_unavailable_from_sql_error(recorded.error());
    return {};
}

Result<bool> is_account_bound_layout(db::Connection& connection) {
    if (!TRY(continuity_table_exists(connection, "ombrel_schema_migrations"))) return false;
    auto recorded =
        connection.query_scalar<std::int64_t>("SELECT EXISTS (SELECT 1 FROM ombrel_schema_migrations WHERE version = 9)");
    if (!recorded) return storage_unavailable_from_sql_error(recorded.error());
    return *recorded == 1;
}

}  // namespace

Result<ContinuityCryptoVerification> verify_continuity_protected_fields(db::Connection& connection,
                                                                        ContinuityDataKeyStore& keys) {
    if (TRY(is_account_bound_layout(connection))) return verify_account_bound_continuity_fields(connection, keys);
    auto verification = TRY(start_verification(connection, keys));
    ProtectedFieldCounts counts;
    TRY(for_each_continuity_record<ProtectedLedgerRow>(
        connection, ProtectedLedgerRow::sql, [&](const ProtectedLedgerRow& row) -> Status {
            for (const auto& [field, value] :
                 {std::pair{"payload", &row.payload_json}, std::pair{"envelope", &row.envelope_json}})
                TRY(verify_legacy_protected_json(
                    connection, keys,
                    ledger_field_binding(row.event_id, row.entity_type, row.revision, row.source_device_id, field),
                    *value, counts));
            return {};
        }));
    TRY(for_each_continuity_record<ProtectedEntityRow>(
        connection, ProtectedEntityRow::sql, [&](const ProtectedEntityRow& row) {
            return verify_legacy_protected_json(
                connection, keys,
                entity_payload_binding(row.entity_id, row.domain, row.revision, row.origin_device_id),
                row.payload_json, counts);
        }));
    TRY(verify_continuity_receipts(connection, keys, counts));
    TRY(verify_continuity_idempotency_receipts(connection, keys, counts));
    TRY(verify_continuity_conflicts(connection, keys, counts));
    TRY(verify_continuity_blob_manifests(connection, keys, counts));
    TRY(verify_continuity_projection_bindings(connection, keys, counts));
    verification.protected_field_count = counts.protected_count;
    verification.plaintext_field_count = counts.plaintext_count;
    return finish_verification(connection, std::move(verification));
}

Result<ContinuityCryptoVerification> verify_account_bound_continuity_fields(db::Connection& connection,
                                                                            ContinuityDataKeyStore& keys) {
    auto verification = TRY(start_verification(connection, keys));
    for (const auto& column : kProtectedContinuityColumns)
        TRY(for_each_continuity_record<AccountBindingCheckRow>(
            connection, AccountBindingCheckRow::sql(column), [&](const AccountBindingCheckRow& row) {
                return verify_account_bound_value(connection, keys, column, row, verification);
            }));
    return finish_verification(connection, std::move(verification));
}

Result<ContinuityCryptoVerification> verify_continuity_keys_at_start(db::Connection& connection,
                                                                    ContinuityDataKeyStore& keys) {
    auto verification = TRY(start_verification(connection, keys));
    for (const auto& span : TRY(read_table_spans(connection))) {
        if (span.newest == 0) continue;
        const auto first = TRY(first_unproven_row(connection, span));
        TRY(verify_table_rows(connection, keys, span.table,
                              fmt::format("rowid IN ({}, {})", span.newest, first.value_or(span.newest)),
                              verification));
    }
    return verification;
}

Result<ContinuityCryptoVerification> verify_continuity_rows_written_since(db::Connection& connection,
                                                                         ContinuityDataKeyStore& keys,
                                                                         std::int64_t rows_per_step) {
    ContinuityCryptoVerification verification{};
    // The legacy layout is proven whole at each start until migration 9 re-seals it.
    if (!TRY(is_account_bound_layout(connection))) return verification;
    const auto spans = TRY(read_table_spans(connection));
    if (std::ranges::none_of(spans, [](const TableSpan& span) { return span.through < span.newest; }))
        return verification;
    verification = TRY(start_verification(connection, keys));
    for (auto span : spans) {
        bool unrecorded = false;
        while (span.through < span.newest) {
            auto end = connection.query_scalar<std::int64_t>(
                "SELECT COALESCE(MAX(rowid), ?2) FROM (SELECT rowid FROM " + std::string(span.table) +
                    " WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT ?3)",
                span.through, span.newest, std::max<std::int64_t>(rows_per_step, 1));
            if (!end) return storage_unavailable_from_sql_error(end.error());
            auto step = verify_table_rows(connection, keys, span.table,
                                          fmt::format("rowid > {} AND rowid <= {}", span.through, *end), verification);
            if (!step) {
                // Row by row up to the refused one, so the record ends just before
                // it, where the next start looks.
                auto ids = connection.query_all(
                    "SELECT rowid FROM " + std::string(span.table) + " WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid",
                    [](const db::Statement& row) { return row.column_int64(0); }, span.through, *end);
                if (!ids) return storage_unavailable_from_sql_error(ids.error());
                for (const auto id : *ids) {
                    ContinuityCryptoVerification one = verification;
                    one.protected_field_count = one.plaintext_field_count = 0;
                    TRY(verify_table_rows(connection, keys, span.table, fmt::format("rowid = {}", id), one));
                    (void)record_through(connection, span.table, id);
                }
                return std::unexpected(step.error());
            }
            // Each step's record stands alone: a pass ended midway, or a process
            // killed, loses no proof already recorded and skips no row. A record
            // the database's writers keep waiting is made by a later step.
            unrecorded = !record_through(connection, span.table, *end);
            span.through = *end;
        }
        if (unrecorded) TRY(record_through(connection, span.table, span.through));
    }
    return verification;
}

Result<ContinuityCryptoVerification> verify_and_record_account_bound_continuity_fields(db::Connection& connection,
                                                                                     ContinuityDataKeyStore& keys) {
    // The newest rows before the proof begins: a row written meanwhile is not
    // recorded as proven.
    const auto spans = TRY(read_table_spans(connection));
    auto verification = TRY(verify_account_bound_continuity_fields(connection, keys));
    for (const auto& span : spans)
        if (span.newest != span.through) TRY(record_through(connection, span.table, span.newest));
    return verification;
}

Result<ContinuityCryptoVerification> verify_continuity_protected_fields_in_full(db::Connection& connection,
                                                                                ContinuityDataKeyStore& keys) {
    if (TRY(is_account_bound_layout(connection)))
        return verify_and_record_account_bound_continuity_fields(connection, keys);
    return verify_continuity_protected_fields(connection, keys);
}

Result<ContinuityCryptoVerification> verify_continuity_protected_fields_at_start(db::Connection& connection,
                                                                                ContinuityDataKeyStore& keys) {
    if (TRY(is_account_bound_layout(connection))) return verify_continuity_keys_at_start(connection, keys);
    return verify_continuity_protected_fields(connection, keys);
}

}  // namespace orvel
