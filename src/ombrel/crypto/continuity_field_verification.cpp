/*
 * Checks the whole continuity store by one of two routes, chosen by the recorded schema migration.
 * The legacy route walks the tables one after another and rebuilds each value's binding from its
 * row. The account-bound route describes one walk per protected column and hands them all to
 * prove_sealed_values. Both need an active key before any value is read, and both add up sealed
 * and plain values as they go. A plaintext total other than zero is an error, so a returned result
 * has a plaintext count of 0.
 */
#include "ombrel/crypto/continuity_field_verification.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_protected_projections.h"
#include "ombrel/crypto/continuity_protected_records.h"
#include "ombrel/crypto/continuity_row_records.h"
#include "ombrel/crypto/continuity_rows.h"
#include "ombrel/crypto/protected_column_list.h"
#include "ombrel/crypto/sealed_value_proof.h"

namespace orvel {

namespace {

// The active key, loaded once before any table is read.
Result<ContinuityCryptoVerification> start_verification(db::Connection& connection, ContinuityDataKeyStore& keys) {
    // Loading the key here shows that its row and its entry are usable, so a missing key fails
    // before any table is walked. The result needs just the id, so this copy of the bytes is wiped
    // at once.
    auto active = TRY(read_active_data_key_id(connection));
    if (!active) return continuity_crypto_failure(kContinuityKeyMissing);
    auto key = TRY(load_data_key(connection, keys, *active));
    OPENSSL_cleanse(key.key.data(), key.key.size());
    return ContinuityCryptoVerification{*active, 0, 0, now_rfc3339_utc()};
}

Result<ContinuityCryptoVerification> finish_verification(db::Connection& connection,
                                                         ContinuityCryptoVerification verification) {
    // Added to what the walks found, not assigned: the walks count unsealed values in the
    // protected columns, this query counts plain columns and rows without provenance.
    verification.plaintext_field_count += TRY(count_plaintext_continuity_fields(connection));
    if (verification.plaintext_field_count != 0) return continuity_verification_failed();
    return verification;
}

// One value of the account-bound layout.
Status verify_account_bound_value(const ProtectedColumn& column, const SealedProofRow& row, SealedValueOpener& opener,
                                  SealedProofCounts& counts) {
    // NULL is accepted in this one column and then counts as neither sealed nor plain; in any
    // other column it counts as plaintext.
    const bool may_be_null = column.table == "ombrel_continuity_blob_manifests" && column.column == "encryption_json";
    // Checked before the value, so a row with a bad owner fails even when its value is NULL.
    if (!opener.is_canonical_owner(row.owner)) return continuity_verification_failed();
    const auto& value = row.value;
    if (!value) {
        if (!may_be_null) ++counts.plaintext_count;
        return {};
    }
    // An unsealed value is counted and the walk goes on, with the total refused at the end; a
    // value that does not open, or opens to something other than JSON, fails at once.
    if (!value->starts_with(kProtectedEnvelopeV3Prefix)) {
        ++counts.plaintext_count;
        return {};
    }
    // Opened under its own envelope's binding with the row's owner: a value moved
    // to another row of the same owner passes here, and is refused by the
    // readers, which bind the row.
    const auto plaintext = TRY(opener.open_under_own_binding(*value, row.owner));
    if (!is_strict_json(plaintext)) return continuity_verification_failed();
    ++counts.protected_count;
    return {};
}

// One walk per pair of the protected column list, in its order.
const std::array<SealedTableWalk, kProtectedContinuityColumns.size()>& account_bound_walks() {
    // Built once, on first use. Each check refers to its element of the constant column list, not
    // to a loop variable, so it stays valid after the loop ends.
    static const auto walks = [] {
        std::array<SealedTableWalk, kProtectedContinuityColumns.size()> made;
        for (std::size_t index = 0; index < made.size(); ++index) {
            const ProtectedColumn& column = kProtectedContinuityColumns[index];
            // A table's plain fields are counted by its first walk, as its rows pass.
            const bool first_of_table =
                std::none_of(kProtectedContinuityColumns.begin(), kProtectedContinuityColumns.begin() + index,
                             [&](const ProtectedColumn& earlier) { return earlier.table == column.table; });
            // Later walks of the same table get an empty plain_count; without that, a table listed
            // with two columns would count each of its plain rows twice.
            made[index] = SealedTableWalk{
                .table = column.table, .owner_column = "owner_account_ref", .value_column = column.column,
                .plain_count = first_of_table ? plaintext_continuity_row_count(column.table) : std::string(),
                .check = [&column](const SealedProofRow& row, SealedValueOpener& opener, SealedProofCounts& counts) {
                    return verify_account_bound_value(column, row, opener, counts);
                }};
        }
        return made;
    }();
    return walks;
}

Result<bool> is_account_bound_layout(db::Connection& connection) {
    // The query below would fail without this table, so its absence is answered first and means
    // the legacy layout.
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
    // Shared by all the walks below, each adding to it. The first error ends the whole check, and
    // the counts gathered so far are dropped.
    ProtectedFieldCounts counts;
    TRY(for_each_continuity_record<ProtectedLedgerRow>(
        connection, ProtectedLedgerRow::sql, [&](const ProtectedLedgerRow& row) -> Status {
            // Pointers keep the initializer list from copying both texts for every row.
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
    // Both counts must be in place before finish_verification, which adds the plain-column count
    // to the second and then tests the sum.
    verification.protected_field_count = counts.protected_count;
    verification.plaintext_field_count = counts.plaintext_count;
    return finish_verification(connection, std::move(verification));
}

Result<ContinuityCryptoVerification> verify_account_bound_continuity_fields(db::Connection& connection,
                                                                            ContinuityDataKeyStore& keys,
                                                                            unsigned threads) {
    // Unlike the legacy route, this one reads just the key id here and passes it to the proof as
    // first_key.
    auto active = TRY(read_active_data_key_id(connection));
    if (!active) return continuity_crypto_failure(kContinuityKeyMissing);
    ContinuityCryptoVerification verification{*active, 0, 0, now_rfc3339_utc()};
    // The database's own message is dropped in favour of the fixed storage error, so its text does
    // not reach the caller.
    const SealedProofOptions options{
        .threads = threads,
        .first_key = *active,
        .database_failure = [](const std::string&) { return std::string(kContinuityStorageUnavailable); },
        // A sixth off the proof on one core beside holding each table whole.
        .range_rows = 2048,
        .after_walks = [](db::Connection& c, SealedProofCounts& counts) -> Status {
            // The walks count the plain rows of their own tables through plain_count, so
            // after_walks adds just the tables that no walk covers. A table repeated in this list
            // does no harm, as it is used for a membership test.
            static const auto walked = [] {
                std::vector<std::string_view> tables;
                for (const auto& column : kProtectedContinuityColumns) tables.push_back(column.table);
                return tables;
            }();
            counts.plaintext_count += TRY(count_plaintext_continuity_fields_outside(c, walked));
            return {};
        }};
    const auto counts = TRY(prove_sealed_values(connection, keys, account_bound_walks(), options));
    if (counts.plaintext_count != 0) return continuity_verification_failed();
    verification.protected_field_count = counts.protected_count;
    return verification;
}

}  // namespace orvel
