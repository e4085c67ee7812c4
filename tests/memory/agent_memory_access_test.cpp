/*
 * Resolves an optional agent id against a fixed set of links. A missing or unlinked id comes back
 * as "operator" with no scopes, the enabled link keeps its stored mode and scopes, and disabled
 * links fall to "private".
 */
#include "memory/agent_memory_access.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(AgentMemoryAccess, ADisabledLinkGrantsNothing) {
    const std::vector<MemoryAgentLink> links = {
        {"quarn", true, "scoped", {"project:orvel"}, "2026-05-23T10:11:12.345Z"},
        {"helper", false, "shared_mesh", {}, "2026-05-23T10:11:12.345Z"},
        {"scribe", false, "scoped", {"tag:notes"}, "2026-05-23T10:11:12.345Z"},
    };
    struct Case {
        std::optional<std::string> agent_id;
        std::string_view mode;
        std::vector<std::string> scopes;
    };
    // The disabled scribe link still stores tag:notes, so its empty expected list shows that
    // stored scopes are dropped too.
    const Case cases[] = {
        {std::nullopt, "operator", {}},
        {"unknown", "operator", {}},
        {"quarn", "scoped", {"project:orvel"}},
        {"helper", "private", {}},
        {"scribe", "private", {}},
    };
    for (const auto& c : cases) {
        const auto access = resolve_agent_memory_access(links, c.agent_id);
        EXPECT_EQ(access.access_mode, c.mode) << c.agent_id.value_or("<none>");
        EXPECT_EQ(access.scopes, c.scopes) << c.agent_id.value_or("<none>");
    }
}

}  // namespace
}  // namespace orvel
