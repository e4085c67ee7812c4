#pragma once
// The per-account teams state row: its migrations, load, store, the merge of a
// saved document with the stored one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "teams/teams_state.h"

namespace orvel {

// Ledger `teams_schema_migrations`; version 1 creates `teams_state`, version 2
// the rows each team is kept in apart from the rest of its document.
Status migrate_teams_schema(db::Connection& database);

// The empty document when the account stored nothing.
Result<TeamsState> load_teams_state(db::Connection& database, std::string_view owner_account_ref);

// Validates, writes and answers the document as read back: in one transaction,
// the document without its teams and the row of each team whose text changed.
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

// Milliseconds from the start (or the assignment) to the finish, when both read as times in order.
std::optional<std::uint64_t> delegation_wall_time_ms(const std::optional<std::string>& started,
                                                     const std::optional<std::string>& assigned,
                                                     std::string_view finished);

// The ledger's entries for the same team, seat and task.
std::uint32_t earlier_delegation_runs(const DelegationOutcomeLedger& ledger, std::string_view team_id,
                                      std::string_view agent_id, std::string_view task_id);

}  // namespace orvel
