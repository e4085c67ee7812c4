#pragma once
// Typed column reads that refuse a stored value of the wrong type instead of
// converting it, so a damaged row is reported rather than read as something else.
#include <cstdint>
#include <optional>
#include <string>

#include "core/database.h"
#include "core/result.h"

namespace orvel::account_columns {

Result<std::int64_t> integer(const db::Statement& row, int column);
Result<std::optional<std::int64_t>> optional_integer(const db::Statement& row, int column);
Result<std::string> text(const db::Statement& row, int column);
Result<std::optional<std::string>> optional_text(const db::Statement& row, int column);

}  // namespace orvel::account_columns
