/*
 * Turns result rows of the continuity store into typed records, and builds the SELECT text for the
 * records whose table or columns vary. Each read belongs to the sql of the same record and
 * addresses its columns by index, so the two must change together. The first column that fails its
 * getter ends the read with that error, and no partly filled record comes out.
 */
#include "ombrel/crypto/continuity_row_records.h"

#include "core/column_types.h"

namespace orvel {

Result<ProtectedLedgerRow> ProtectedLedgerRow::read(const db::Statement& row) {
    using namespace account_columns;
    // The braces fill the members in declaration order, and the initialisers run from left to
    // right. Column order, indexes and member order must therefore agree; two swapped text columns
    // would compile and simply trade values.
    return ProtectedLedgerRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(text(row, 2)), TRY(integer(row, 3)),
                              TRY(text(row, 4)),    TRY(text(row, 5)), TRY(text(row, 6))};
}

Result<LedgerReplayRow> LedgerReplayRow::read(const db::Statement& row) {
    using namespace account_columns;
    // Carries no rowid, as a replay does not write rows back. The order comes from the statement,
    // where event_id settles ties within a stream position.
    return LedgerReplayRow{TRY(text(row, 0)),    TRY(text(row, 1)), TRY(text(row, 2)), TRY(text(row, 3)),
                           TRY(integer(row, 4)), TRY(text(row, 5)), TRY(text(row, 6)), TRY(text(row, 7))};
}

Result<ProtectedEntityRow> ProtectedEntityRow::read(const db::Statement& row) {
    using namespace account_columns;
    return ProtectedEntityRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(text(row, 2)),
                              TRY(integer(row, 3)), TRY(text(row, 4)), TRY(text(row, 5))};
}

Result<ProtectedReceiptRow> ProtectedReceiptRow::read(const db::Statement& row) {
    using namespace account_columns;
    return ProtectedReceiptRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(text(row, 2)), TRY(text(row, 3)),
                               TRY(text(row, 4))};
}

Result<ProtectedIdempotencyRow> ProtectedIdempotencyRow::read(const db::Statement& row) {
    using namespace account_columns;
    return ProtectedIdempotencyRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(text(row, 2)), TRY(text(row, 3))};
}

Result<ProtectedConflictRow> ProtectedConflictRow::read(const db::Statement& row) {
    using namespace account_columns;
    return ProtectedConflictRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(integer(row, 2)), TRY(text(row, 3))};
}

Result<BlobManifestCheckRow> BlobManifestCheckRow::read(const db::Statement& row) {
    using namespace account_columns;
    // optional_text lets encryption_json be NULL and keeps that apart from an empty text; a NULL
    // in either other column fails the read.
    return BlobManifestCheckRow{TRY(text(row, 0)), TRY(text(row, 1)), TRY(optional_text(row, 2))};
}

Result<BlobManifestProtectRow> BlobManifestProtectRow::read(const db::Statement& row) {
    using namespace account_columns;
    return BlobManifestProtectRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(optional_text(row, 2)),
                                  TRY(text(row, 3)), TRY(optional_text(row, 4))};
}

std::string PlainProjectionRow::sql(const ContinuityProjectionTableInfo& table) {
    // SQLite cannot bind table or column names as parameters, so they are joined into the text and
    // must come from the fixed table list. For table t with key k and source s this gives "SELECT
    // rowid, k, revision, s, origin_device_id FROM t WHERE protected_json IS NULL". The filter
    // leaves out rows already sealed, so a repeated pass sees only what remains.
    return "SELECT rowid, " + std::string(table.key_column) + ", revision, " + std::string(table.source_column) +
           ", origin_device_id FROM " + std::string(table.name) + " WHERE protected_json IS NULL";
}

Result<PlainProjectionRow> PlainProjectionRow::read(const db::Statement& row) {
    using namespace account_columns;
    return PlainProjectionRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(integer(row, 2)), TRY(text(row, 3)),
                              TRY(optional_text(row, 4))};
}

Result<PlainParticipantRow> PlainParticipantRow::read(const db::Statement& row) {
    using namespace account_columns;
    // A participant is identified by conversation and participant id together, hence two required
    // texts before the JSON.
    return PlainParticipantRow{TRY(integer(row, 0)), TRY(text(row, 1)),    TRY(text(row, 2)),
                               TRY(text(row, 3)),    TRY(integer(row, 4)), TRY(optional_text(row, 5))};
}

std::string ProjectionCheckRow::sql(const ContinuityProjectionTableInfo& table) {
    // Has no filter on protected_json: a check has to see unsealed rows too, and they arrive with
    // that member unset.
    return "SELECT " + std::string(table.key_column) +
           ", revision, source_entity_id, origin_device_id, protected_json FROM " + std::string(table.name);
}

Result<ProjectionCheckRow> ProjectionCheckRow::read(const db::Statement& row) {
    using namespace account_columns;
    return ProjectionCheckRow{TRY(text(row, 0)), TRY(integer(row, 1)), TRY(optional_text(row, 2)),
                              TRY(optional_text(row, 3)), TRY(optional_text(row, 4))};
}

Result<ParticipantCheckRow> ParticipantCheckRow::read(const db::Statement& row) {
    using namespace account_columns;
    return ParticipantCheckRow{TRY(text(row, 0)),          TRY(text(row, 1)),          TRY(integer(row, 2)),
                               TRY(optional_text(row, 3)), TRY(optional_text(row, 4)), TRY(optional_text(row, 5))};
}

std::string AccountBindingResealRow::sql(const ProtectedColumn& column) {
    const std::string c(column.column);
    // The lengths must match the literals: 'orvel-continuity:v1:' has 20 characters, and both
    // 'orvel-field:' prefixes have 15. A NULL column makes substr NULL and the row is not
    // selected, so the required text read of the column below does not meet one. Values already at
    // v3 are picked as well.
    return "SELECT rowid, owner_account_ref, " + c + " FROM " + std::string(column.table) + " WHERE substr(" + c +
           ", 1, 20) = 'orvel-continuity:v1:' OR substr(" + c + ", 1, 15) IN ('orvel-field:v2:', 'orvel-field:v3:')";
}

Result<AccountBindingResealRow> AccountBindingResealRow::read(const db::Statement& row) {
    using namespace account_columns;
    return AccountBindingResealRow{TRY(integer(row, 0)), TRY(text(row, 1)), TRY(text(row, 2))};
}

}  // namespace orvel
