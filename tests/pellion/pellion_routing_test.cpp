// Adaptive routing, the Velmix peer, the Delegate plan and note, the work-order wrapper,
// the model catalog and the routing policy command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellion/pellion_turn_fixture.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/queue/pellion_session_reads.h"

namespace orvel {
namespace {

using testing::read_file;

PellionUsageWindow routing_usage(std::string runtime, std::uint8_t remaining, std::optional<std::string> model = std::nullopt) {
    PellionUsageWindow window;
    window.runtime = std::move(runtime);
    window.model_id = std::move(model);
    window.remaining_percent = remaining;
    window.used_percent = static_cast<std::uint8_t>(100 - remaining);
    window.window_label = "Weekly";
    return window;
}

CodingSession routed_session(std::string model, std::string policy = "adaptive") {
    CodingSession session;
    session.model_id = std::move(model);
    session.model_policy = std::move(policy);
    return session;
}

TEST(PellionRouting, AdaptiveRouteTable) {
    struct Case {
        const char* name;
        std::string instruction;
        bool claude, codex;
        std::vector<PellionUsageWindow> windows;
        std::string session_model;
        std::string policy;
        std::string expected;  // a model id, or the error text
    };
    const std::vector<Case> cases = {
        {"quick word wins over judgment", "rename the variable and review the diff", true, true, {}, "claude-fable-5",
         "adaptive", "claude-haiku-4-5"},
        {"judgment, only Codex ready", "Review the plan", false, true, {routing_usage("codex", 40)}, "claude-fable-5", "adaptive",
         "gpt-5.6-sol"},
        {"Fable protected", "Review the plan", true, true,
         {routing_usage("claude-code", 50), routing_usage("claude-code", 3, "claude-fable-5"), routing_usage("codex", 60)}, "claude-fable-5",
         "adaptive", "gpt-5.6-sol"},
        {"judgment, nothing reserved", "please AUDIT this", true, true, {}, "gpt-5.6-sol", "adaptive", "claude-fable-5"},
        {"Codex in reserve", "fix the tests", true, true, {routing_usage("codex", 5), routing_usage("claude-code", 80)}, "claude-fable-5",
         "adaptive", "claude-opus-5"},
        {"both in reserve keeps a Claude seat", "fix the tests", true, true,
         {routing_usage("codex", 5), routing_usage("claude-code", 5)}, "claude-sonnet-5", "adaptive", "claude-sonnet-5"},
        // The family's lowest window decides, whatever its whole-runtime window says.
        {"a spent model window holds Codex", "fix the tests", true, true,
         {routing_usage("codex", 50), routing_usage("codex", 3, "gpt-5.6-sol"), routing_usage("claude-code", 80)},
         "claude-fable-5", "adaptive", "claude-opus-5"},
        {"a spent model window holds Claude Code", "a quick typo", true, true,
         {routing_usage("claude-code", 50), routing_usage("claude-code", 3, "claude-haiku-4-5")}, "claude-fable-5",
         "adaptive", "gpt-5.6-luna"},
        {"6 percent is not a reserve", "fix the tests", true, true, {routing_usage("codex", 6)}, "claude-fable-5", "adaptive",
         "gpt-5.6-sol"},
        {"no window, no reserve", "fix the tests", false, true, {routing_usage("claude-code", 1)}, "claude-fable-5", "adaptive",
         "gpt-5.6-sol"},
        {"quick falls through to Codex", "a quick typo", false, true, {}, "claude-fable-5", "adaptive", "gpt-5.6-luna"},
        {"plain substring: explanation holds plan", "an explanation", true, false, {}, "claude-fable-5", "adaptive",
         "claude-fable-5"},
        {"judgment with nothing usable falls back", "review", false, true, {routing_usage("codex", 2)}, "gpt-5.6-terra",
         "adaptive", "gpt-5.6-terra"},
        {"nothing ready", "fix", false, false, {}, "claude-fable-5", "adaptive",
         "No Pellion execution runtime is ready for adaptive routing."},
        {"fixed policy reads nothing", "review", false, false, {}, "grok-4.6", "fixed", "grok-4.6"},
        {"capitalised policy is fixed", "review", false, false, {}, "claude-opus-5", "Adaptive", "claude-opus-5"},
    };
    for (const auto& c : cases) {
        PellionRoutingView view{c.claude, c.codex, c.windows, std::nullopt};
        auto routed = route_pellion_model(view, routed_session(c.session_model, c.policy), c.instruction);
        EXPECT_EQ(routed ? *routed : routed.error(), c.expected) << c.name;
    }
}

TEST(PellionRouting, RemainingUsageAndVelmixPeer) {
    // The whole-runtime window wins; without one the lowest model window counts.
    EXPECT_EQ(runtime_remaining_percent({routing_usage("codex", 30, "gpt-5.6-sol"), routing_usage("codex", 70)}, "codex"), 70);
    EXPECT_EQ(runtime_remaining_percent({routing_usage("codex", 30, "a"), routing_usage("codex", 20, "b")}, "codex"), 20);
    EXPECT_EQ(runtime_remaining_percent({routing_usage("codex", 30)}, "claude-code"), std::nullopt);
    EXPECT_EQ(fable_remaining_percent({routing_usage("claude-code", 50), routing_usage("codex", 4, "claude-fable-5")}), 4);
    EXPECT_EQ(fable_remaining_percent({routing_usage("claude-code", 50)}), 50);

    EXPECT_EQ(choose_velmix_peer_model("claude-opus-5", {}), "gpt-5.6-sol");
    EXPECT_EQ(choose_velmix_peer_model("gpt-5.6-terra", {routing_usage("claude-code", 5, "claude-fable-5")}), "claude-opus-5");
    EXPECT_EQ(choose_velmix_peer_model("gpt-5.6-terra", {routing_usage("claude-code", 6, "claude-fable-5")}), "claude-fable-5");
    EXPECT_EQ(choose_velmix_peer_model("grok-4.6", {}), std::nullopt);
    EXPECT_EQ(pellion_runtime_kind_for_model("Claude-Opus-5"), PellionRuntimeKind::hermes);
}

TEST(PellionRouting, PlanSummaryRows) {
    struct Case {
        bool claude, codex;
        std::vector<PellionUsageWindow> windows;
        std::string model;
        std::string starts_with;
    };
    const std::vector<Case> cases = {
        {false, false, {}, "claude-fable-5", "No execution runtime is ready."},
        {true, false, {}, "claude-fable-5", "Claude Code only:"},
        {false, true, {}, "claude-fable-5", "Codex only:"},
        {true, true, {routing_usage("claude-code", 5), routing_usage("codex", 5)}, "claude-fable-5", "Both runtime reserves"},
        {true, true, {routing_usage("claude-code", 5)}, "gpt-5.6-sol", "Codex primary:"},
        {true, true, {routing_usage("codex", 5)}, "claude-fable-5", "Claude primary:"},
        {true, true, {routing_usage("claude-code", 50), routing_usage("x", 1, "claude-fable-5")}, "claude-fable-5", "Fable is in protected"},
        {true, true, {}, "claude-fable-5", "Fable orchestrates and reviews;"},
        {true, true, {routing_usage("claude-code", 50), routing_usage("x", 1, "claude-fable-5")}, "gpt-5.6-luna", "Sol handles heavy coding; Fable is protected"},
        {true, true, {}, "gpt-5.6-luna", "Sol handles heavy coding; Fable is the preferred"},
        {true, true, {}, "claude-opus-5", "Use the seated model as orchestrator"},
    };
    for (const auto& c : cases) {
        auto plan = compose_pellion_work_order_plan(PellionRoutingView{c.claude, c.codex, c.windows, std::nullopt}, true,
                                                    c.model, 0);
        EXPECT_TRUE(plan.routing_summary.starts_with(c.starts_with)) << plan.routing_summary;
        EXPECT_EQ(plan.ready_runtime_count, (c.claude ? 1u : 0u) + (c.codex ? 1u : 0u));
    }
    auto plan = compose_pellion_work_order_plan(PellionRoutingView{true, false, {routing_usage("claude-code", 40)}, 1'000}, false,
                                                "claude-fable-5", 13'500);
    EXPECT_FALSE(plan.enabled);
    EXPECT_EQ(plan.usage_lines, (std::vector<std::string>{"Claude Code: 40% remaining", "Codex: NOT REPORTED",
                                                          "Grok CLI: NOT REPORTED", "Observed 12 seconds ago"}));
}

TEST(PellionRouting, RoutingNoteIsAbsentWhenDelegateIsOffAndClippedByCharacters) {
    const PellionRoutingView none{false, false, {}, std::nullopt};
    EXPECT_EQ(build_pellion_routing_context(none, false, "claude-fable-5", "/d/SKILL.md", 0), std::nullopt);
    auto note = build_pellion_routing_context(none, true, "claude-fable-5", "/d/SKILL.md", 0);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with("[Enabled ORVEL native skill \u2014 Delegate]\n"));
    EXPECT_NE(note->find("doctrine is at /d/SKILL.md. Load"), std::string::npos);
    EXPECT_NE(note->find("\nConnected runtimes: none\nActive routing: No execution runtime is ready."), std::string::npos);
    EXPECT_NE(note->find("\nUsage: Claude Code: NOT REPORTED; Codex: NOT REPORTED; Grok CLI: NOT REPORTED\n"),
              std::string::npos);

    // A doctrine path long enough to push the note past 1600 characters of em dashes.
    const std::string long_path(1700, 'x');
    auto clipped = build_pellion_routing_context(none, true, "claude-fable-5", long_path, 0);
    ASSERT_TRUE(clipped);
    EXPECT_TRUE(clipped->ends_with("\n[Additional governed context omitted by ORVEL]"));
    const auto kept = clipped->substr(0, clipped->size() - std::string("\n[Additional governed context omitted by ORVEL]").size());
    EXPECT_EQ(kept.size(), 1600u + 2);  // 1600 characters, one of them the three-byte em dash
}

TEST(PellionRouting, WorkOrderWrappers) {
    auto delegate = compose_work_order_execution_instruction("delegate", "Ship it", "claude-fable-5", std::nullopt);
    ASSERT_TRUE(delegate);
    EXPECT_TRUE(delegate->starts_with(
        "[ORVEL Delegate one-shot work order \u2014 product control, not typed by the user]\nThis is one durable work "
        "order. Apply the enabled native Delegate skill"));
    EXPECT_TRUE(delegate->ends_with("beyond this work order.\n\nShip it"));
    auto velmix = compose_work_order_execution_instruction("velmix", "Ship it", "claude-opus-5", "gpt-5.6-sol");
    ASSERT_TRUE(velmix);
    EXPECT_NE(velmix->find("seat on Opus 5. Obtain one real, bounded independent deliberation receipt from GPT-5.6 Sol "
                           "on the other"),
              std::string::npos);
    EXPECT_EQ(compose_work_order_execution_instruction("velmix", "x", "claude-opus-5", std::nullopt).error(),
              "Velmix requires a ready model from the other runtime family.");
    EXPECT_EQ(compose_work_order_execution_instruction("Delegate", "x", "claude-opus-5", std::nullopt).error(),
              "Pellion work-order mode is not supported.");
}

TEST(PellionRouting, ModelCatalogInTableOrder) {
    auto models = nlohmann::ordered_json::parse(pellion_model_options_json());
    ASSERT_EQ(models.size(), 9u);
    EXPECT_EQ(models.front().dump(),
              R"({"id":"claude-fable-5","label":"Fable 5","runtime":"claude-code","role":"orchestration · judgment"})");
    EXPECT_EQ(models.at(6)["role"], "research \u00B7 recon");
    EXPECT_EQ(models.back()["id"], "grok-4.5");
}

class PellionRoutingPolicyTest : public testing::PellionTurnTest {};

TEST_F(PellionRoutingPolicyTest, PolicyIsTrimmedCheckedAndSaved) {
    auto adaptive = set_pellion_model_policy(*runtime, " ses-1 ", " adaptive ");
    ASSERT_TRUE(adaptive) << adaptive.error();
    EXPECT_EQ(adaptive->model_policy, "adaptive");
    EXPECT_EQ(adaptive->last_line, "Adaptive model routing enabled");
    EXPECT_NE(read_file(runtime->paths.state_file).find("\"modelPolicy\":\"adaptive\""), std::string::npos);
    // The same policy again still rewrites the status line.
    session().session.last_line = "other";
    ASSERT_TRUE(set_pellion_model_policy(*runtime, "ses-1", "adaptive"));
    EXPECT_EQ(session().session.last_line, "Adaptive model routing enabled");

    for (const auto* policy : {"Adaptive", "auto"})
        EXPECT_EQ(set_pellion_model_policy(*runtime, "ses-1", policy).error(), "Choose fixed or adaptive model routing.");
    EXPECT_EQ(set_pellion_model_policy(*runtime, "ses-other", "fixed").error(), "Pellion session was not found.");
    session().session.status = "switching";
    EXPECT_EQ(set_pellion_model_policy(*runtime, "ses-1", "fixed").error(),
              "Change model routing after the current turn is complete.");
}

}  // namespace
}  // namespace orvel
