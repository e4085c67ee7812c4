// A team task run by the real Claude Code and Codex CLIs, offline: the test re-runs itself inside
// a fresh network namespace where only a strict loopback stand-in of the model API answers,
// refusing what the real service refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/coding_cli_loopback.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "teams/team_task_request_fixture.h"
#include "teams/team_task_run.h"

namespace orvel {
namespace {

constexpr const char* kInNamespace = "ORVEL_TEST_IN_NETNS";

std::optional<std::filesystem::path> test_peer(const char* name) {
    const char* folder = std::getenv("ORVEL_TEST_PEERS_BIN");
    if (!folder || !*folder) return std::nullopt;
    return std::filesystem::path(folder) / name;
}

void expect_no_refusals(const testing::StrictProviderServer& server) {
    for (const auto& refusal : testing::unexpected_refusals(server)) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
}

TEST(TeamsRealClaudeInNamespace, ReturnsTheTypedSnapshotItPrints) {
    if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside a network namespace only";
    const auto claude = test_peer("claude");
    ASSERT_TRUE(claude && std::filesystem::exists(*claude));
    const std::string snapshot = R"({"status":"done","outcome":"built offline","keyFindings":["loopback"]})";
    testing::StrictProviderServer server(testing::ProviderApi::anthropic_messages);
    server.set_default_reply({snapshot, {}});
    testing::TempFolder home;
    testing::ScopedEnvironment env;
    env.set("HOME", home.path().string());
    env.set("TMPDIR", home.path().string());
    env.set("ORVEL_CLAUDE_BIN", claude->string());
    env.set("ANTHROPIC_BASE_URL", server.base_url());
    env.set("ANTHROPIC_API_KEY", "sk-ant-loopback-test");
    for (const char* quiet : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY",
                              "DISABLE_ERROR_REPORTING"})
        env.set(quiet, "1");
    // The Teams command line skips permission prompts, which the CLI refuses to root outside a sandbox.
    if (::geteuid() == 0) env.set("IS_SANDBOX", "1");

    auto request = testing::sample_team_task_request("claude-code");
    request.runtime_label = "Claude Code";
    request.model_id = "claude-fable-5";
    request.working_directory = home.path().string();
    request.instruction = "Report on ledger-7f3a9c";
    auto run = run_team_task_runtime(request);
    expect_no_refusals(server);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->summary.outcome, "built offline");
    EXPECT_EQ(run->summary.key_findings, std::vector<std::string>{"loopback"});
    bool asked_for_the_seat_model = false;
    bool asked_the_task = false;
    for (const auto& body : server.accepted_bodies()) {
        if (body.value("model", "") == "claude-fable-5") asked_for_the_seat_model = true;
        if (body.dump().find("ledger-7f3a9c") != std::string::npos) asked_the_task = true;
    }
    EXPECT_TRUE(asked_for_the_seat_model);
    // The task came on standard input, and the CLI put it to the model.
    EXPECT_TRUE(asked_the_task);
}

// The pinned Codex takes every flag of the Teams command line, "--color" and
// "--dangerously-bypass-hook-trust" among them.
TEST(TeamsRealCodexInNamespace, ReturnsTheTypedSnapshotItPrints) {
    if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside a network namespace only";
    const auto codex = test_peer("codex");
    ASSERT_TRUE(codex && std::filesystem::exists(*codex));
    const std::string snapshot = R"({"status":"failed","outcome":"could not build offline"})";
    testing::StrictProviderServer server(testing::ProviderApi::openai_responses);
    server.set_default_reply({snapshot, {}});
    testing::TempFolder home;
    const auto codex_home = home.path() / "codex-home";
    testing::write_codex_loopback_config(codex_home, server.base_url());
    testing::ScopedEnvironment env;
    env.set(testing::kCodexLoopbackKeyVariable, testing::kCodexLoopbackKey);
    env.set("HOME", home.path().string());
    env.set("TMPDIR", home.path().string());
    env.set("CODEX_HOME", codex_home.string());
    env.set("ORVEL_CODEX_BIN", codex->string());

    auto request = testing::sample_team_task_request("codex");
    request.model_id = "gpt-5.6-sol";
    request.working_directory = home.path().string();
    request.instruction = "Report on ledger-7f3a9c";
    auto run = run_team_task_runtime(request);
    expect_no_refusals(server);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->summary.status, RuntimeSnapshotStatus::failed);
    EXPECT_EQ(run->summary.outcome, "could not build offline");
    bool asked_for_the_seat_model = false;
    bool asked_the_task = false;
    for (const auto& body : server.accepted_bodies()) {
        if (body.value("model", "") == "gpt-5.6-sol") asked_for_the_seat_model = true;
        if (body.dump().find("ledger-7f3a9c") != std::string::npos) asked_the_task = true;
    }
    EXPECT_TRUE(asked_for_the_seat_model);
    // The task came on standard input, and the CLI put it to the model.
    EXPECT_TRUE(asked_the_task);
}

TEST(TeamsRealCli, ClaudeAndCodexRunATeamTaskInsideAFreshNetworkNamespace) {
    if (std::getenv(kInNamespace)) GTEST_SKIP();
    const auto claude = test_peer("claude");
    if (!claude) GTEST_SKIP() << "ORVEL_TEST_PEERS_BIN is not set";
    if (!testing::network_namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    EXPECT_TRUE(testing::rerun_self(
        {.filter = "TeamsRealClaudeInNamespace.*:TeamsRealCodexInNamespace.*", .marker = kInNamespace}));
}

}  // namespace
}  // namespace orvel
