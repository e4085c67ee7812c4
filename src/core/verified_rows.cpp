/*
 * Keeps one row per pair of check and table name, with the rowid reached and the time it was
 * recorded. Reading leaves the schema alone; recording creates the table if needed, then inserts
 * or overwrites the row.
 */
#include "core/verified_rows.h"

namespace orvel {

namespace {

constexpr std::string_view kTableSql = R"(
CREATE TABLE IF NOT EXISTS orvel_verified_rows (
    check_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    verified_through_rowid INTEGER NOT NULL,
    verified_at TEXT NOT NULL,
    PRIMARY KEY (check_name, table_name)
);
)";

}  // namespace

Result<std::int64_t> read_verified_through(db::Connection& connection, std::string_view check, std::string_view table) {
    // The SELECT would fail on a database where nothing was recorded yet, because the table is
    // made only when recording.
    if (!TRY(connection.has_table("orvel_verified_rows"))) return 0;
    auto through = TRY(connection.query_optional(
        "SELECT verified_through_rowid FROM orvel_verified_rows WHERE check_name = ?1 AND table_name = ?2",
        [](const db::Statement& row) { return row.column_int64(0); }, check, table));
    return through.value_or(0);
}

Status record_verified_through(db::Connection& connection, std::string_view check, std::string_view table,
                               std::int64_t rowid) {
    TRY(connection.execute(kTableSql));
    // The new rowid replaces the old one without a comparison: recording 50 after 80 leaves 50.
    return connection.run(
        "INSERT INTO orvel_verified_rows (check_name, table_name, verified_through_rowid, verified_at) "
        "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) ON CONFLICT (check_name, table_name) DO UPDATE "
        "SET verified_through_rowid = excluded.verified_through_rowid, verified_at = excluded.verified_at",
        check, table, rowid);
}

}  // namespace orvel
