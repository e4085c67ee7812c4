#include "pellion/pellion_families.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using K = PellionRuntimeKind;

TEST(RuntimeFamilies, ReadyFilterIdsAndQuotaLines) {
    const PellionFamilyList all = {K::claude_code, K::codex, K::grok_cli};
    const auto ready = filter_ready_runtime_families(all, [](K kind) { return kind != K::codex; });
    EXPECT_EQ(ready, (PellionFamilyList{K::claude_code, K::grok_cli}));
    EXPECT_EQ(runtime_family_ids(ready), (std::vector<std::string>{"claude-code", "grok-cli"}));
    EXPECT_TRUE(filter_ready_runtime_families({}, [](K) { return true; }).empty());
    EXPECT_TRUE(runtime_family_ids({}).empty());

    EXPECT_EQ(collect_runtime_quota_lines({}, all, std::nullopt),
              (std::vector<std::string>{"Claude Code: NOT REPORTED", "Codex: NOT REPORTED", "Grok CLI: NOT REPORTED"}));
    const std::vector<PellionUsageWindow> windows = {
        {.runtime = "claude-code", .remaining_percent = 42},
        {.runtime = "grok-cli", .remaining_percent = 50, .window_label = "weekly"},
        {.runtime = "grok-cli", .remaining_percent = 7},
        {.runtime = "Codex", .remaining_percent = 9},
    };
    EXPECT_EQ(collect_runtime_quota_lines(windows, all, pellion_observed_line(12)),
              (std::vector<std::string>{"Claude Code: 42% remaining", "Codex: NOT REPORTED", "Grok CLI: 7% remaining",
                                        "Observed 12 seconds ago"}));
    EXPECT_EQ(collect_runtime_quota_lines(windows, {}, "x"), std::vector<std::string>{"x"});
}

TEST(RuntimeFamilies, LowestRemainingPercent) {
    const std::vector<PellionUsageWindow> windows = {
        {.runtime = "codex", .remaining_percent = 80}, {.runtime = "codex", .remaining_percent = 15},
        {.runtime = "Codex", .remaining_percent = 1}};
    EXPECT_EQ(lowest_runtime_remaining_percent(windows, K::codex, 100), 15);
    EXPECT_EQ(lowest_runtime_remaining_percent(windows, K::codex, 10), 10);
    EXPECT_EQ(lowest_runtime_remaining_percent(windows, K::claude_code, 60), 60);
}

TEST(DiscoveredProjects, OneProjectPerNonBlankLine) {
    const auto projects = collect_discovered_projects("/p/app/ \r\n\n  \n/srv/site\r\n/\n/home/\u00e9t\u00e9\n");
    ASSERT_EQ(projects.size(), 4u);
    EXPECT_EQ(projects[0], (PellionDiscoveredProject{"app", "/p/app/"}));
    EXPECT_EQ(projects[1], (PellionDiscoveredProject{"site", "/srv/site"}));
    EXPECT_EQ(projects[2], (PellionDiscoveredProject{"Project", "/"}));
    EXPECT_EQ(projects[3].name, "\u00e9t\u00e9");
    EXPECT_TRUE(collect_discovered_projects("").empty());
}

TEST(ModelTable, NineModelsInOrder) {
    const auto& models = pellion_models();
    ASSERT_EQ(models.size(), 9u);
    EXPECT_EQ(models.front().id, "claude-fable-5");
    EXPECT_EQ(models.front().role, "orchestration \u00B7 judgment");
    EXPECT_EQ(models.back().id, "grok-4.5");
    for (const auto& model : models) EXPECT_NE(pellion_runtime_kind_for_model(model.id), K::hermes) << model.id;
}

}  // namespace
}  // namespace orvel
