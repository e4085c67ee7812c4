#include "memory/store/neighbour_row_readers.h"

#include "core/column_types.h"

namespace orvel {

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

Result<UnboundCleanupRow> read_unbound_session_cleanup_row(const db::Statement& row) {
    UnboundCleanupRow out;
    out.cleanup_ref = TRY(account_columns::text(row, 0));
    out.detail = TRY(account_columns::text(row, 1));
    return out;
}

}  // namespace orvel
