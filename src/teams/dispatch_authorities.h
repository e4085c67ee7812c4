#pragma once
// What a dispatched seat may do on a machine, read from the real launch
// commands each time a Teams document leaves the core, never from a table.
#include <optional>
#include <string>
#include <string_view>

#include "teams/teams_records.h"

namespace orvel {

// The adapter's command for a placeholder task of the kind, with the kind as
// its program so nothing is searched; nothing when the adapter refuses it.
std::optional<TeamDispatchAuthority> preview_teams_dispatch_authority(std::string_view runtime_kind, bool remote);

// The document with its dispatch authorities replaced: the four adapter kinds
// on this computer then over SSH, then the Pellion runtime host's four. Reads
// no file or variable and starts nothing.
TeamsState attach_dispatch_authorities(TeamsState state);

}  // namespace orvel
