/*
 * Reads single columns of a SQLite row by the type they are stored with, so a value of the wrong
 * kind becomes an error instead of being converted silently. The readers check sqlite3_column_type
 * before they fetch the value, an order to keep, because SQLite leaves the type undefined once a
 * fetch has converted it. Sealed columns are checked the same way first and then opened under a
 * binding of owner, kind, id and field.
 */
#include "quarn/store/quarn_row_columns.h"

namespace orvel {

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

std::unexpected<std::string> type_error(const db::Statement& row, int column) {
    return fail("Invalid column type " + std::string(type_name(sqlite3_column_type(row.handle(), column))) +
                " at index " + std::to_string(column) + ", name " + std::string(row.column_name(column)));
}

}  // namespace

Result<std::string> quarn_text_column(const db::Statement& row, int column) {
    if (sqlite3_column_type(row.handle(), column) != SQLITE_TEXT) return type_error(row, column);
    return row.column_text(column);
}

Result<std::optional<std::string>> quarn_optional_text_column(const db::Statement& row, int column) {
    const int type = sqlite3_column_type(row.handle(), column);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return type_error(row, column);
    return std::optional<std::string>(row.column_text(column));
}

Result<std::int64_t> quarn_integer_column(const db::Statement& row, int column) {
    if (sqlite3_column_type(row.handle(), column) != SQLITE_INTEGER) return type_error(row, column);
    return row.column_int64(column);
}

// There is no error path here: NULL, the text '1' and the integer 2 all read as false, so use it
// only where false is an acceptable answer for an unexpected value.
bool quarn_flag_column(const db::Statement& row, int column) {
    return sqlite3_column_type(row.handle(), column) == SQLITE_INTEGER && row.column_int64(column) == 1;
}

Result<std::string> read_quarn_sealed_column(const db::Statement& row, int column) {
    const int type = sqlite3_column_type(row.handle(), column);
    if (type == SQLITE_NULL) return fail(std::string(kQuarnNoSealedRepresentation));
    if (type != SQLITE_TEXT) return type_error(row, column);
    return row.column_text(column);
}

Result<std::string> open_quarn_sealed_column(const db::Statement& row, int column, const QuarnFieldCipher& cipher,
                                             std::string_view owner, std::string_view entity_kind,
                                             std::string_view entity_id, std::string_view field) {
    // TRY returns early on NULL or a non-text value, so the cipher is only given text.
    auto sealed = TRY(read_quarn_sealed_column(row, column));
    return open_quarn_sealed_field(cipher, build_quarn_field_binding(owner, entity_kind, entity_id, field), sealed);
}

}  // namespace orvel
