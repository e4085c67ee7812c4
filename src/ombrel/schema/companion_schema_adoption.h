#pragma once
// Stores written by the build before the versioned companion schema already
// hold the account-scoped tables, with no row of versions 1-6, 8, 10 or 11.
// Running those versions there would move every table aside and drop avatars
// of other accounts, so their ledger rows are written instead, once the store
// has what the versions would have left: the empty pre-scoping copies (in their
// version 1-7 form, so the claim finds nothing to take) and the authority rows.
#include "core/database.h"
#include "core/result.h"

namespace orvel {

// Nothing happens on a store whose versions are recorded or whose tables are
// not account-scoped yet. One immediate transaction; the ledger is read again
// once the write lock is held.
Status adopt_account_scoped_companion_store(db::Connection& connection);

}  // namespace orvel
