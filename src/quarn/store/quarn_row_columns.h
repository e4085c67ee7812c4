#pragma once
// Column kinds of every Quarn row read: text, optional text, integer, flag
// (true only for exactly 1) and sealed (opened under the row's binding).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "quarn/store/quarn_field_cipher.h"

namespace orvel {

inline constexpr std::string_view kQuarnNoSealedRepresentation = "Quarn sensitive field has no sealed representation";

// A NULL or non-text value is the database layer's type error.
Result<std::string> quarn_text_column(const db::Statement& row, int column);
Result<std::optional<std::string>> quarn_optional_text_column(const db::Statement& row, int column);
Result<std::int64_t> quarn_integer_column(const db::Statement& row, int column);
bool quarn_flag_column(const db::Statement& row, int column);

// The sealed text of a column: NULL fails with "Quarn sensitive field has no
// sealed representation".
Result<std::string> read_quarn_sealed_column(const db::Statement& row, int column);

// Opens the sealed column of a row under (owner, kind, entity id, field).
Result<std::string> open_quarn_sealed_column(const db::Statement& row, int column, const QuarnFieldCipher& cipher,
                                             std::string_view owner, std::string_view entity_kind,
                                             std::string_view entity_id, std::string_view field);

}  // namespace orvel
