/*
 * Feeds runtime names, each with a local or remote flag, to preview_runtime_authority and checks
 * whether a summary comes back and what it reports.
 */
#include "teams/runtime_authority_preview.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

struct PreviewCase {
    const char* runtime_kind;
    bool remote;
    bool present;
};

TEST(RuntimeAuthorityPreview, PresentOnlyForRuntimesThePlannerCanLaunch) {
    // An unknown name yields no summary whether local or remote, so the flag cannot make a runtime
    // launchable.
    const PreviewCase cases[] = {
        {"codex", false, true},       {"codex", true, true},          {"claude-code", false, true},
        {"grok-cli", true, true},     {"hermes", false, true},        {"unknown-runtime", false, false},
        {"unknown-runtime", true, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        const auto summary = preview_runtime_authority(c.runtime_kind, c.remote);
        // Fatal on a mismatch; past it, an empty summary is an expected one, skipped before
        // anything dereferences it.
        ASSERT_EQ(summary.has_value(), c.present) << c.runtime_kind << " remote=" << c.remote;
        if (!summary) continue;
        EXPECT_EQ(summary->is_remote, c.remote) << c.runtime_kind;
        EXPECT_FALSE(summary->bypasses_permission_prompts) << c.runtime_kind;
        EXPECT_FALSE(summary->bypasses_hook_trust) << c.runtime_kind;
    }
}

}  // namespace
}  // namespace orvel
