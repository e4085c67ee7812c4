/*
 * Seeds the actions table with built-in templates and turns its rows into ActionTemplate values.
 * Nothing here creates the table, so it must exist before either is called. The row reader goes by
 * column position and therefore depends on the order of the select list.
 */
#include "workspace/action_templates.h"

#include <array>
#include <string_view>

#include "core/column_types.h"
#include "core/time.h"

namespace orvel {

namespace {

struct BuiltInAction {
    std::string_view id, name, scope, target, mode, risk;
};

constexpr std::array<BuiltInAction, 3> kBuiltInActions{{
    {"action-stack-health", "Check Stack Health", "stack", "all machines", "read-only", "low"},
    {"action-ssh-status", "Machine Status Check", "machine", "selected machine", "read-only", "low"},
    {"action-file-index", "Sync File Index", "files", "ORVEL_OS/files", "read-only", "low"},
}};

Result<std::int64_t> query_single_integer(WorkspaceDatabase& db, std::string_view sql) {
    return db.query_scalar<std::int64_t>(sql);
}

}  // namespace

Status seed_default_actions(WorkspaceDatabase& db) {
    // COUNT(*) gives a row even for an empty table, so the scalar read has a 0 to compare. A
    // single row of any origin ends the seeding.
    if (TRY(query_single_integer(db, "SELECT COUNT(*) FROM actions")) != 0) return {};
    // The three rows share one time, so ordering by created_at alone sets no order among them.
    const std::string created_at = now_rfc3339_utc();
    for (const auto& action : kBuiltInActions) {
        // OR IGNORE skips a row that breaks a uniqueness constraint instead of failing, as when
        // another connection inserted it after the count.
        auto statement = TRY(db.prepare(R"(
        INSERT OR IGNORE INTO actions
            (id, name, scope, target, mode, risk, requires_confirmation, created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
        )"));
        // The fixed 1 makes every built-in require confirmation, the read-only ones included.
        TRY(statement.bind_all(action.id, action.name, action.scope, action.target, action.mode, action.risk,
                               std::int64_t{1}, created_at));
        TRY(statement.step());
    }
    return {};
}

Result<ActionTemplate> read_action_row(const db::Statement& row) {
    using account_columns::text;
    ActionTemplate action;
    action.id = TRY(text(row, 0));
    action.name = TRY(text(row, 1));
    action.scope = TRY(text(row, 2));
    action.target = TRY(text(row, 3));
    action.mode = TRY(text(row, 4));
    action.risk = TRY(text(row, 5));
    action.requires_confirmation = TRY(account_columns::integer(row, 6)) == 1;
    action.created_at = TRY(text(row, 7));
    return action;
}

Result<std::vector<ActionTemplate>> query_action_rows(WorkspaceDatabase& db) {
    return db.query_all(R"(
            SELECT id, name, scope, target, mode, risk, requires_confirmation, created_at
            FROM actions
            ORDER BY created_at ASC
            )",
                        read_action_row);
}

}  // namespace orvel
