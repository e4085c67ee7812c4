#pragma once
// The frame every operation on the signed-in account's Teams state runs in: the
// process-wide coordination lock, the workspace set-up, the account authority
// transition lock held until the result is ready, and the final check that the
// account is still the one the operation started with.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "account/account_authority.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "teams/teams_state.h"
#include "workspace/workspace_db.h"

namespace orvel {

PoisonableMutex& teams_state_mutex();

using TeamsStateOperation = std::function<Result<TeamsState>(WorkspaceDatabase&, const AccountAuthority&)>;

// Brings the workspace at a root up to date (folders, database, module schemas).
// The set-up belongs to an area above this one, so callers hand it in; the one
// they pass remembers a root it has set up, which keeps every Teams call from
// repeating it.
using WorkspaceSetUp = std::function<Status(const std::filesystem::path&)>;

// Runs `operation` for the signed-in account once `set_up` has run for the
// workspace root (its error ends the call). The transition lock is taken after
// the coordination lock and held through the final check, which runs on an
// error result too: an account change during the operation is reported instead
// of its result (what it stored stays stored).
Result<TeamsState> run_teams_state_operation(const WorkspaceSetUp& set_up, const TeamsStateOperation& operation);

// Whether the signed-in account has acknowledged dispatch to a host (none: this computer). Reads the
// stored state at every call, so an acknowledgement counts from the moment it is saved.
Result<bool> is_host_dispatch_acknowledged(const WorkspaceSetUp& set_up, const std::optional<std::string>& ssh_host);

}  // namespace orvel
