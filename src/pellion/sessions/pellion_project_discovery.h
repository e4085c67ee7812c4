#pragma once
// Version-controlled project folders below the home folder of another computer.
#include <chrono>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_host_views.h"

namespace orvel {

inline constexpr std::string_view pellion_project_search_command =
    "find \"$HOME\" -mindepth 1 -maxdepth 6 \\( -type d \\( -name .git -o -name .hg \\) -print -prune \\) -o \\( "
    "-type d \\( -name .cache -o -name .local -o -name .codex -o -name .claude -o -name .npm -o -name .tmp -o -name "
    ".worktrees -o -name node_modules -o -name target -o -name dist -o -name vendor \\) -prune \\) 2>/dev/null | sed "
    "-e 's#/.git$##' -e 's#/.hg$##' | LC_ALL=C sort -u | head -80";

// At most 80 projects in the order the search printed them. A host that does not
// answer within the deadline is reported like any failed search.
Result<PellionProjectDiscovery> discover_pellion_projects(std::string_view source_host,
                                                          std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace orvel
