/*
 * Checks the per-runtime helpers with literal input and exact expected values: which runtime
 * families are kept, how usage windows become quota lines and percentages, how a path listing
 * becomes projects, and what the model table holds. The window tests share one rule: a window
 * belongs to a runtime when its text equals the runtime id exactly, case included. Nothing is
 * shared between tests, so they can run in any order.
 */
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
    // Claude Code takes its single 42. Grok CLI has two windows without a model, and the first,
    // 50, is reported although the later one is lower. The "Codex" entry differs from the id
    // "codex" in case, so that family stays NOT REPORTED.
    const std::vector<PellionUsageWindow> windows = {
        {.runtime = "claude-code", .remaining_percent = 42},
        {.runtime = "grok-cli", .remaining_percent = 50, .window_label = "weekly"},
        {.runtime = "grok-cli", .remaining_percent = 7},
        {.runtime = "Codex", .remaining_percent = 9},
    };
    EXPECT_EQ(collect_runtime_quota_lines(windows, all, pellion_observed_line(12)),
              (std::vector<std::string>{"Claude Code: 42% remaining", "Codex: NOT REPORTED", "Grok CLI: 50% remaining",
                                        "Observed 12 seconds ago"}));
    EXPECT_EQ(collect_runtime_quota_lines(windows, {}, "x"), std::vector<std::string>{"x"});
}

TEST(RuntimeFamilies, RemainingPercentOfARuntime) {
    using W = PellionUsageWindow;
    const W whole_claude{.runtime = "claude-code", .remaining_percent = 70, .window_label = "Current week"};
    const W fable{.runtime = "claude-code", .model_id = "claude-fable-5", .remaining_percent = 4};
    const W opus{.runtime = "claude-code", .model_id = "claude-opus-5", .remaining_percent = 30};
    const W grok{.runtime = "grok-cli", .remaining_percent = 12, .window_label = "Weekly Grok"};
    struct Case {
        const char* name;
        std::vector<W> windows;
        K kind;
        std::optional<std::uint8_t> expected;
    };
    // Precedence is the point of these rows: the first window without a model decides, wherever it
    // stands, so 70 beats the 4 listed before it. With model windows alone the smallest counts, so
    // {30, 4} gives 4.
    const std::vector<Case> cases = {
        {"no windows", {}, K::claude_code, std::nullopt},
        {"only another runtime", {grok}, K::codex, std::nullopt},
        {"the runtime's own window wins over an earlier model window", {fable, whole_claude, opus}, K::claude_code, 70},
        {"the first window without a model, labelled or not",
         {{.runtime = "codex", .remaining_percent = 60, .window_label = "5h"}, {.runtime = "codex", .remaining_percent = 20}},
         K::codex, 60},
        {"model windows only: the smallest", {opus, fable}, K::claude_code, 4},
        {"Hermes is read from Grok CLI's windows", {whole_claude, grok}, K::hermes, 12},
    };
    for (const auto& c : cases) EXPECT_EQ(pellion_runtime_remaining_percent(c.windows, c.kind), c.expected) << c.name;
    // The quota line and the reserve check read the same number.
    EXPECT_EQ(collect_runtime_quota_lines({opus, fable}, {K::claude_code}, std::nullopt),
              std::vector<std::string>{"Claude Code: 4% remaining"});
}

TEST(RuntimeFamilies, LowestRemainingPercent) {
    const std::vector<PellionUsageWindow> windows = {
        {.runtime = "codex", .remaining_percent = 80}, {.runtime = "codex", .remaining_percent = 15},
        {.runtime = "Codex", .remaining_percent = 1}};
    // The last argument is both the starting value and a ceiling: min(100, 80, 15) is 15, min(10,
    // 80, 15) is 10, and with no matching window the 60 comes back unchanged. The 1 under "Codex"
    // is ignored for its case.
    EXPECT_EQ(lowest_runtime_remaining_percent(windows, K::codex, 100), 15);
    EXPECT_EQ(lowest_runtime_remaining_percent(windows, K::codex, 10), 10);
    EXPECT_EQ(lowest_runtime_remaining_percent(windows, K::claude_code, 60), 60);
}

TEST(DiscoveredProjects, OneProjectPerNonBlankLine) {
    // Covers CRLF endings, trailing blanks, an empty line and a line of spaces. Surrounding
    // whitespace is dropped but the trailing slash stays in the path, while the name is the last
    // non-empty component; the root has none and falls back to "Project".
    const auto projects = collect_discovered_projects("/p/app/ \r\n\n  \n/srv/site\r\n/\n/home/\u00e9t\u00e9\n");
    ASSERT_EQ(projects.size(), 4u);
    EXPECT_EQ(projects[0], (PellionDiscoveredProject{"app", "/p/app/"}));
    EXPECT_EQ(projects[1], (PellionDiscoveredProject{"site", "/srv/site"}));
    EXPECT_EQ(projects[2], (PellionDiscoveredProject{"Project", "/"}));
    EXPECT_EQ(projects[3].name, "\u00e9t\u00e9");
    EXPECT_TRUE(collect_discovered_projects("").empty());
}

TEST(ModelTable, NineModelsInOrder) {
    // Order matters beyond this test: the host view test picks its sample model by index 6.
    const auto& models = pellion_models();
    ASSERT_EQ(models.size(), 9u);
    EXPECT_EQ(models.front().id, "claude-fable-5");
    EXPECT_EQ(models.front().role, "orchestration \u00B7 judgment");
    EXPECT_EQ(models.back().id, "grok-4.5");
    for (const auto& model : models) EXPECT_NE(pellion_runtime_kind_for_model(model.id), K::hermes) << model.id;
}

}  // namespace
}  // namespace orvel
