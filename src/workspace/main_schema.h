#pragma once
// The main schema of orvel.db: fifteen tables created when missing, and the
// columns later layouts added, each added only when a table lacks it.
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ColumnMigration {
    std::string_view table;
    std::string_view column;
    std::string_view statement;  // run when the column is missing
};

// Fifteen CREATE TABLE IF NOT EXISTS statements, run as one batch.
const std::string& main_schema_batch();

// The 32 column additions in the order they are applied.
std::span<const ColumnMigration> main_schema_column_migrations_for_testing();

// Runs the statement when the table lacks the column (exact, case-sensitive
// name match). Failure: "Unable to add <table>.<column>: <engine text>", except
// that a column another connection added meanwhile counts as success.
Status ensure_table_column(WorkspaceDatabase& db, std::string_view table, std::string_view column,
                           std::string_view statement);

// Applies rows [first, last) of the column-migration table, 0-based.
Status apply_column_migrations(WorkspaceDatabase& db, std::size_t first, std::size_t last);

}  // namespace orvel
