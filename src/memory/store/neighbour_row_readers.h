#pragma once
// Rows of tables that neighbouring subsystems own, read with the same strict
// column rules as the memory store: a required text column holding NULL or
// another storage class fails the row instead of reading as an empty text.
#include <string>

#include "account/session_cleanup/unbound_session_cleanup.h"
#include "core/database.h"
#include "core/result.h"

namespace orvel {

// cleanup_ref and detail of unbound_account_session_cleanup_status.
Result<UnboundCleanupRow> read_unbound_session_cleanup_row(const db::Statement& row);

}  // namespace orvel
