#pragma once
// The per-account teams state row: its migrations, load, store, the merge of a
// saved document with the stored one.
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "teams/teams_state.h"

namespace orvel {

// Ledger `teams_schema_migrations`; version 1 creates `teams_state`.
Status migrate_teams_schema(db::Connection& database);

// The empty document when the account stored nothing.
Result<TeamsState> load_teams_state(db::Connection& database, std::string_view owner_account_ref);

// Validates, writes and answers the document as read back.
Result<TeamsState> store_teams_state(db::Connection& database, std::string_view owner_account_ref,
                                     const TeamsState& state);

// The incoming document with the stored side's execution of each known team
// and the stored delegations and snapshots of its seats still present (an
// added seat gets an idle delegation), the stored ledger whole, and the stored
// acknowledgments followed by the incoming ones for new hosts.
TeamsState reconcile_teams_state(TeamsState incoming, const TeamsState& stored);

// A delegation that no live task of this process holds cannot still be running:
// every "running" or "assigned" one of the account's that is not live becomes
// "blocked" at `now`, with an "UNKNOWN" ledger entry for a seat that still
// exists. Whether anything changed.
bool recover_interrupted_delegations(TeamsState& state, std::string_view owner_account_ref, std::string_view now);

}  // namespace orvel
