// A team task run by the real Claude Code and Codex CLIs, offline: the test re-runs itself inside
// a fresh network namespace where only a loopback model server answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures/loopback_http_server.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "pellion/anthropic_loopback_reply.h"
#include "pellion/openai_responses_loopback_reply.h"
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

TEST(TeamsRealClaudeInNamespace, ReturnsTheTypedSnapshotItPrints) {
    if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside a network namespace only";
    const auto claude = test_peer("claude");
    ASSERT_TRUE(claude && std::filesystem::exists(*claude));
    const std::string snapshot = R"({"status":"done","outcome":"built offline","keyFindings":["loopback"]})";
    testing::LoopbackHttpServer server;
    server.on("POST", "/v1/messages",
              testing::anthropic_messages_reply(R"({"type":"text","text":""})",
                                                nlohmann::json{{"type", "text_delta"}, {"text", snapshot}}.dump(),
                                                "end_turn"));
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
    auto run = run_team_task_runtime(request);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->summary.outcome, "built offline");
    EXPECT_EQ(run->summary.key_findings, std::vector<std::string>{"loopback"});
    bool asked_for_the_seat_model = false;
    for (const auto& recorded : server.requests()) {
        auto body = nlohmann::json::parse(recorded.body, nullptr, false);
        if (body.is_object() && body.value("model", "") == "claude-fable-5") asked_for_the_seat_model = true;
    }
    EXPECT_TRUE(asked_for_the_seat_model);
}

// The pinned Codex takes every flag of the Teams command line, "--color" and
// "--dangerously-bypass-hook-trust" among them.
TEST(TeamsRealCodexInNamespace, ReturnsTheTypedSnapshotItPrints) {
    if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs inside a network namespace only";
    const auto codex = test_peer("codex");
    ASSERT_TRUE(codex && std::filesystem::exists(*codex));
    const std::string snapshot = R"({"status":"failed","outcome":"could not build offline"})";
    const auto escaped = nlohmann::json(snapshot).dump();
    testing::LoopbackHttpServer server;
    server.on("POST", "/v1/responses", testing::openai_responses_reply(escaped.substr(1, escaped.size() - 2)));
    testing::TempFolder home;
    const auto codex_home = home.path() / "codex-home";
    std::filesystem::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml")
        << "model_provider = \"loopback\"\ncheck_for_update_on_startup = false\n\n[model_providers.loopback]\n"
        << "name = \"Loopback\"\nbase_url = \"" << server.base_url() << "/v1\"\nwire_api = \"responses\"\n"
        << "request_max_retries = 0\nstream_max_retries = 0\n\n[analytics]\nenabled = false\n";
    testing::ScopedEnvironment env;
    env.set("HOME", home.path().string());
    env.set("TMPDIR", home.path().string());
    env.set("CODEX_HOME", codex_home.string());
    env.set("ORVEL_CODEX_BIN", codex->string());

    auto request = testing::sample_team_task_request("codex");
    request.model_id = "gpt-5.6-sol";
    request.working_directory = home.path().string();
    auto run = run_team_task_runtime(request);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->summary.status, RuntimeSnapshotStatus::failed);
    EXPECT_EQ(run->summary.outcome, "could not build offline");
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
