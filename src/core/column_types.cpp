/*
 * Reads a column only if the type SQLite reports for the cell is the wanted one, and otherwise
 * fails with the found type, the index and the column name. The optional readers also let NULL
 * through.
 */
#include "core/column_types.h"

#include <fmt/format.h>

namespace orvel::account_columns {

namespace {
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// Has to run before the value is read: SQLite's column accessors may convert the cell, and
// sqlite3_column_type is undefined after that. A text cell holding 12 is refused where an integer
// is wanted, not parsed.
Status expect_type(const db::Statement& row, int column, int wanted, bool allow_null) {
    const int type = sqlite3_column_type(row.handle(), column);
    if (type == wanted || (allow_null && type == SQLITE_NULL)) return {};
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), column,
                            row.column_name(column)));
}
}  // namespace

Result<std::int64_t> integer(const db::Statement& row, int column) {
    TRY(expect_type(row, column, SQLITE_INTEGER, false));
    return row.column_int64(column);
}

Result<std::optional<std::int64_t>> optional_integer(const db::Statement& row, int column) {
    TRY(expect_type(row, column, SQLITE_INTEGER, true));
    return row.column_optional_int64(column);
}

Result<std::string> text(const db::Statement& row, int column) {
    TRY(expect_type(row, column, SQLITE_TEXT, false));
    return row.column_text(column);
}

Result<std::optional<std::string>> optional_text(const db::Statement& row, int column) {
    TRY(expect_type(row, column, SQLITE_TEXT, true));
    return row.column_optional_text(column);
}

}  // namespace orvel::account_columns
