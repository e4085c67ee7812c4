/*
 * Copies two required text columns by position, so the caller's SELECT must list cleanup_ref
 * first, then detail.
 */
#include "memory/store/neighbour_row_readers.h"

#include "core/column_types.h"

namespace orvel {

Result<UnboundCleanupRow> read_unbound_session_cleanup_row(const db::Statement& row) {
    UnboundCleanupRow out;
    out.cleanup_ref = TRY(account_columns::text(row, 0));
    out.detail = TRY(account_columns::text(row, 1));
    return out;
}

}  // namespace orvel
