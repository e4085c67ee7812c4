// The Teams state through the orvel-os executable in its browser shell, as the front
// end drives it: signed in against the fake account service (its session in a GNOME
// Keyring of the test's own), a fresh read, a save, and the read that follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fixtures/coding_cli_loopback.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel::teams_browser_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppEnvironment;

constexpr std::string_view kHandle = "teams@example.test";
constexpr std::string_view kPassword = "pw teams-shell 3Vd";

json seat(std::string id) {
    return {{"agentId", id},
            {"name", "Seat " + id},
            {"role", {{"roleId", "builder"}, {"title", "Builder"}, {"mission", "Build"}, {"allowedActions", {"edit"}},
                      {"requiredProof", {"diff"}}}},
            {"runtimeId", "codex"},
            {"runtimeLabel", "Codex"},
            {"modelId", "gpt-x"},
            {"modelLabel", "GPT X"}};
}

json team(json agents) {
    return {{"teamId", "team.shell"},
            {"name", "Shell team"},
            {"packId", "pack.blank"},
            {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
            {"agents", agents},
            {"delegations", json::array()},
            {"snapshots", json::array()},
            {"execution", {{"connected", false}, {"detail", "No seat has been dispatched yet."}}},
            {"rooms", json::array()},
            {"synthesis", nullptr},
            {"proposal", nullptr},
            {"createdAt", "2026-12-02T00:00:00.000Z"},
            {"updatedAt", "2026-12-02T00:00:00.000Z"}};
}

class TeamsThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({58, std::string(kHandle), std::string(kPassword), "teams"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    std::int64_t stored_rows() {
        return open_workspace_db(root_.path() / "workspace")
            .value()
            .query_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_state")
            .value();
    }

    testing::TempFolder root_{"teams-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(TeamsThroughTheApp, AFreshReadStoresNothingAndASaveReadsBack) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    app.call({{"cmd", "bootstrap_workspace"}});
    auto signed_in = app.call({{"cmd", "sign_in_account"},
                               {"args", {{"input", {{"handle", kHandle}, {"password", kPassword}}}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app.standard_error();
    const auto value = [&](const json& request) {
        auto answer = app.call(request);
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"];
    };

    auto state = value({{"cmd", "read_teams_state"}});
    EXPECT_EQ(state["schemaVersion"], 1);
    EXPECT_EQ(state["teams"], json::array());
    EXPECT_EQ(state["dispatchAuthorities"].size(), 12u);
    EXPECT_EQ(stored_rows(), 0);

    // A new team is stored as the page sends it, a snapshot of its seat included.
    state["teams"] = json::array({team(json::array({seat("a")}))});
    state["teams"][0]["snapshots"] = json::array(
        {{{"snapshotId", "snap.a"}, {"teamId", "team.shell"}, {"agentId", "a"}, {"taskId", "task.a"},
          {"summary", {{"status", "done"}, {"outcome", "Built"}, {"keyFindings", json::array()},
                       {"openQuestions", json::array()}}},
          {"receipts", json::array()}, {"createdAt", "2026-12-02T00:01:00.000Z"}}});
    state["activeTeamId"] = "team.shell";
    auto saved = value({{"cmd", "save_teams_state"}, {"args", {{"state", state}}}});
    EXPECT_EQ(saved["teams"][0]["agents"], json::array({seat("a")}));
    EXPECT_EQ(saved["teams"][0]["snapshots"].size(), 1u);
    EXPECT_EQ(stored_rows(), 1);

    // A seat added to the stored team comes back with an idle delegation, so it can be dispatched.
    saved["teams"][0]["agents"].push_back(seat("b"));
    saved = value({{"cmd", "save_teams_state"}, {"args", {{"state", saved}}}});
    ASSERT_EQ(saved["teams"][0]["delegations"].size(), 2u);
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["agentId"], "b");
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["state"], "idle");
    EXPECT_EQ(value({{"cmd", "read_teams_state"}}), saved);

    // Removing the seat that returned the snapshot takes its work along, and later saves still pass.
    saved["teams"][0]["agents"] = json::array({seat("b")});
    saved = value({{"cmd", "save_teams_state"}, {"args", {{"state", saved}}}});
    EXPECT_EQ(saved["teams"][0]["snapshots"], json::array());
    ASSERT_EQ(saved["teams"][0]["delegations"].size(), 1u);
    EXPECT_EQ(saved["teams"][0]["delegations"][0]["agentId"], "b");
    saved["teams"][0]["name"] = "Renamed";
    EXPECT_EQ(value({{"cmd", "save_teams_state"}, {"args", {{"state", saved}}}})["teams"][0]["name"], "Renamed");

    auto refused = app.call({{"cmd", "save_teams_state"}, {"args", {{"state", {{"teams", json::array()}}}}}});
    EXPECT_EQ(refused["error"], "invalid args `state` for command `save_teams_state`: missing field `schemaVersion`");
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// Seat "a" dispatched through the app: the event stream shows "running", then
// "done", and the stored state agrees.
void expect_running_then_done(const std::string& executable, const AppEnvironment& environment,
                              const fs::path& folder, const json& request, const json& acknowledgment) {
    testing::BrowserShellApp app(executable, environment, folder);
    auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt);
    testing::RawConnection stream(port);
    ASSERT_TRUE(stream.is_open());
    stream.send_text("GET /__orvel/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\n\r\n");
    ASSERT_NE(stream.read_until(": connected").find(": connected"), std::string::npos);

    auto state = app.call({{"cmd", "read_teams_state"}})["value"];
    auto stored = team(json::array({seat("a")}));
    stored["delegations"] = json::array({{{"taskId", "task.old"}, {"agentId", "a"}, {"title", ""}, {"state", "idle"}}});
    state["teams"] = json::array({stored});
    state["dispatchAcknowledgments"] = json::array({acknowledgment});
    ASSERT_EQ(app.call({{"cmd", "save_teams_state"}, {"args", {{"state", state}}}})["ok"], true);

    auto dispatched = app.call({{"cmd", "dispatch_team_tasks"}, {"args", {{"requests", {request}}}}});
    ASSERT_EQ(dispatched["ok"], true) << dispatched.dump();
    EXPECT_EQ(dispatched["value"]["teams"][0]["delegations"][0]["state"], "assigned");
    const auto events = stream.read_until(R"("state":"done")", std::chrono::seconds(60));
    const auto running = events.find(R"("state":"running")");
    const auto done = events.find(R"("state":"done")");
    ASSERT_NE(done, std::string::npos) << events.substr(0, 400) << app.standard_error();
    EXPECT_LT(running, done);
    EXPECT_NE(events.find("teams://delegation-progress"), std::string::npos);

    auto after = app.call({{"cmd", "read_teams_state"}})["value"];
    EXPECT_EQ(after["teams"][0]["delegations"][0]["state"], "done");
    EXPECT_EQ(after["outcomeLedger"]["entries"][0]["outcome"], "SUCCEEDED");
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

json request_for_seat_a(const std::string& kind, const std::string& label, const json& ssh_host) {
    return {{"teamId", "team.shell"}, {"agentId", "a"}, {"taskId", "task.1"}, {"taskTitle", "Build"},
            {"runtimeId", kind}, {"runtimeKind", kind}, {"runtimeLabel", label}, {"modelId", "gpt-x"},
            {"instruction", "Build it"}, {"workingDirectory", ""}, {"sshHost", ssh_host}};
}

TEST_F(TeamsThroughTheApp, ADispatchedSeatReportsRunningThenDoneOnTheEventStream) {
    const auto cli = root_.path() / "codex";
    std::ofstream(cli) << "#!/bin/sh\nprintf '%s' '{\"status\":\"done\",\"outcome\":\"Built\"}'\n";
    ::chmod(cli.c_str(), 0755);
    environment_.emplace_back("ORVEL_CODEX_BIN", cli.string());
    expect_running_then_done(ORVEL_OS_EXECUTABLE, environment_, root_.path(), request_for_seat_a("codex", "Codex", nullptr),
                             {{"schemaVersion", 1}, {"hostKey", "local"}, {"hostLabel", "This computer"},
                              {"sshHost", nullptr}, {"acknowledgedAt", "2026-12-17T12:00:00.000Z"}});
}

// Claude Code and Codex named only by the Teams variables: the runtime survey the Teams
// page reads calls both seats ready to run, and a dispatch of each runs that program.
TEST_F(TeamsThroughTheApp, CliNamedOnlyByTheTeamsVariableIsReadyInTheSurveyAndRuns) {
    struct Cli {
        std::string kind, label, variable;
    };
    const Cli clis[] = {{"claude-code", "Claude Code", "ORVEL_CLAUDE_BIN"}, {"codex", "Codex", "ORVEL_CODEX_BIN"}};
    const auto tools = root_.path() / "tools";
    fs::create_directories(tools);
    for (const auto& cli : clis) {
        // Its status command says signed in; a task prints the snapshot naming this program.
        const auto program = tools / ("my-" + cli.kind);
        std::ofstream(program) << "#!/bin/sh\ncase \"$1 $2\" in\n  'auth status'|'login status') exit 0 ;;\nesac\n"
                                  "printf '%s' '{\"status\":\"done\",\"outcome\":\"Ran "
                               << cli.kind << "\"}'\n";
        ::chmod(program.c_str(), 0755);
        environment_.emplace_back(cli.variable, program.string());
    }
    // Nothing else may name or hold them.
    environment_.emplace_back("ORVEL_PELLION_CLAUDE_BIN", "");
    environment_.emplace_back("ORVEL_PELLION_CODEX_BIN", "");
    environment_.emplace_back("NVM_BIN", "");
    environment_.emplace_back("NPM_CONFIG_PREFIX", (root_.path() / "npm").string());
    environment_.emplace_back("PATH", "/usr/bin:/bin");

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt);

    auto surveyed = app.call({{"cmd", "pellion_runtime_hosts"}, {"args", {{"machines", json::array()}}}});
    ASSERT_EQ(surveyed["ok"], true) << surveyed.dump();
    const auto local = std::ranges::find_if(surveyed["value"], [](const json& host) { return host.value("local", false); });
    ASSERT_NE(local, surveyed["value"].end()) << surveyed.dump();
    for (const auto& cli : clis) {
        SCOPED_TRACE(cli.kind);
        const auto& connections = (*local)["connections"];
        const auto connection = std::ranges::find_if(connections, [&](const json& c) { return c["runtime"] == cli.kind; });
        ASSERT_NE(connection, connections.end()) << local->dump();
        EXPECT_EQ((*connection)["installed"], true) << connection->dump();
        EXPECT_EQ((*connection)["ready"], true) << connection->dump();
        EXPECT_EQ((*connection)["executionAvailable"], true) << connection->dump();
    }

    auto state = app.call({{"cmd", "read_teams_state"}})["value"];
    state["dispatchAcknowledgments"] = json::array({{{"schemaVersion", 1}, {"hostKey", "local"},
                                                     {"hostLabel", "This computer"}, {"sshHost", nullptr},
                                                     {"acknowledgedAt", "2026-12-17T12:00:00.000Z"}}});
    ASSERT_EQ(app.call({{"cmd", "save_teams_state"}, {"args", {{"state", state}}}})["ok"], true);
    for (const auto& cli : clis) {
        SCOPED_TRACE(cli.kind);
        auto answer = app.call(
            {{"cmd", "execute_team_task"}, {"args", {{"request", request_for_seat_a(cli.kind, cli.label, nullptr)}}}});
        ASSERT_EQ(answer["ok"], true) << answer.dump() << app.standard_error();
        EXPECT_EQ(answer["value"]["summary"]["outcome"], "Ran " + cli.kind);
    }
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// Only loopback is up: the real CLIs run here and nowhere else.
bool only_loopback_is_up() {
    std::ifstream devices("/proc/self/net/dev");
    std::string line;
    std::size_t interfaces = 0;
    while (std::getline(devices, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
        if (name != "lo") return false;
        ++interfaces;
    }
    return interfaces == 1;
}

// The pinned Claude Code and Codex from tests/peers, each answered by a strict
// loopback stand-in of its model API whose reply is a typed snapshot; the app
// returns it as the seat's.
TEST_F(TeamsThroughTheApp, ExecuteReturnsTheSnapshotOfClaudeCodeAndCodex) {
    const char* peers = std::getenv("ORVEL_TEST_PEERS_BIN");
    if (!peers || !*peers) GTEST_SKIP() << "ORVEL_TEST_PEERS_BIN is not set";
    if (!only_loopback_is_up()) GTEST_SKIP() << "the real CLIs run inside a network namespace only";
    const std::string claude_snapshot = R"({"status":"done","outcome":"Claude built it","keyFindings":["loopback"]})";
    const std::string codex_snapshot = R"({"status":"failed","outcome":"Codex could not build it"})";
    testing::StrictProviderServer messages(testing::ProviderApi::anthropic_messages);
    messages.set_default_reply({claude_snapshot, {}});
    testing::StrictProviderServer responses(testing::ProviderApi::openai_responses);
    responses.set_default_reply({codex_snapshot, {}});
    const auto codex_home = root_.path() / "codex-home";
    testing::write_codex_loopback_config(codex_home, responses.base_url());
    environment_.emplace_back(testing::kCodexLoopbackKeyVariable, testing::kCodexLoopbackKey);
    environment_.emplace_back("ORVEL_CLAUDE_BIN", (fs::path(peers) / "claude").string());
    environment_.emplace_back("ORVEL_CODEX_BIN", (fs::path(peers) / "codex").string());
    environment_.emplace_back("ANTHROPIC_BASE_URL", messages.base_url());
    environment_.emplace_back("ANTHROPIC_API_KEY", "sk-ant-loopback-test");
    environment_.emplace_back("CODEX_HOME", codex_home.string());
    for (const char* quiet : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY",
                              "DISABLE_ERROR_REPORTING"})
        environment_.emplace_back(quiet, "1");
    // The Teams command line skips permission prompts, which Claude Code refuses to root outside a sandbox.
    if (::geteuid() == 0) environment_.emplace_back("IS_SANDBOX", "1");

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt);
    auto state = app.call({{"cmd", "read_teams_state"}})["value"];
    state["dispatchAcknowledgments"] = json::array({{{"schemaVersion", 1}, {"hostKey", "local"},
                                                     {"hostLabel", "This computer"}, {"sshHost", nullptr},
                                                     {"acknowledgedAt", "2026-12-17T12:00:00.000Z"}}});
    ASSERT_EQ(app.call({{"cmd", "save_teams_state"}, {"args", {{"state", state}}}})["ok"], true);

    struct Case {
        std::string kind, label, model, snapshot;
        const testing::StrictProviderServer* server;
    };
    const Case cases[] = {{"claude-code", "Claude Code", "claude-fable-5", claude_snapshot, &messages},
                          {"codex", "Codex", "gpt-5.6-sol", codex_snapshot, &responses}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto request = request_for_seat_a(c.kind, c.label, nullptr);
        request["modelId"] = c.model;
        request["workingDirectory"] = (root_.path() / "home").string();
        auto answer = app.call({{"cmd", "execute_team_task"}, {"args", {{"request", request}}}});
        for (const auto& refusal : testing::unexpected_refusals(*c.server))
            ADD_FAILURE() << refusal.rule << ": " << refusal.body;
        ASSERT_EQ(answer["ok"], true) << answer.dump() << app.standard_error();
        const auto scripted = json::parse(c.snapshot);
        EXPECT_EQ(answer["value"]["teamId"], "team.shell");
        EXPECT_EQ(answer["value"]["agentId"], "a");
        EXPECT_EQ(answer["value"]["summary"]["status"], scripted["status"]);
        EXPECT_EQ(answer["value"]["summary"]["outcome"], scripted["outcome"]);
    }
    const auto asked_for = [](const testing::StrictProviderServer& server, const std::string& model) {
        return std::ranges::any_of(server.accepted_bodies(),
                                   [&](const json& body) { return body.value("model", "") == model; });
    };
    EXPECT_TRUE(asked_for(messages, "claude-fable-5"));
    EXPECT_TRUE(asked_for(responses, "gpt-5.6-sol"));
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// The same through a real sshd on loopback: the app's `ssh` reads the user's
// home, which this child has fresh, as it has /run for the server.
class TeamsOverSshThroughTheApp : public TeamsThroughTheApp {
protected:
    void SetUp() override {
        if (!std::getenv(kInSshdNamespace)) GTEST_SKIP() << "runs with a fresh home and /run only";
        TeamsThroughTheApp::SetUp();
    }
    static constexpr const char* kInSshdNamespace = "ORVEL_TEST_IN_SSHD_NAMESPACE";
};

TEST_F(TeamsOverSshThroughTheApp, ADispatchOverSshReportsRunningThenDone) {
    const fs::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(root_.path(), home, "build-box");
    ASSERT_EQ(sshd.failure(), "");
    fs::create_directories(home / "bin");
    std::ofstream(home / ".profile") << "PATH=\"$HOME/bin:$PATH\"\n";
    std::ofstream(home / "bin" / "claude") << "#!/bin/sh\nprintf '%s' '{\"status\":\"done\",\"outcome\":\"Built remotely\"}'\n";
    ::chmod((home / "bin" / "claude").c_str(), 0755);
    expect_running_then_done(ORVEL_OS_EXECUTABLE, environment_, root_.path(),
                             request_for_seat_a("claude-code", "Claude Code", "build-box"),
                             {{"schemaVersion", 1}, {"hostKey", "ssh:build-box"}, {"hostLabel", "build-box"},
                              {"sshHost", "build-box"}, {"acknowledgedAt", "2026-12-17T12:00:00.000Z"}});
}

TEST(TeamsBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("TeamsThroughTheApp.*", "");
}

TEST(TeamsBrowserShell, ReachesALoopbackSshdWithAFreshHomeAndRun) {
    if (std::getenv(ORVEL_PRIVATE_KEYRING_MARKER)) GTEST_SKIP();
    if (!testing::loopback_sshd_available() ||
        std::system("command -v dbus-run-session gnome-keyring-daemon >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, sshd, ssh, ssh-keygen, a session bus and GNOME Keyring";
    EXPECT_TRUE(testing::rerun_self({.filter = "TeamsOverSshThroughTheApp.*",
                                     .marker = ORVEL_PRIVATE_KEYRING_MARKER,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .private_keyring = true,
                                     .fresh_home_and_run = true,
                                     .environment = {{"ORVEL_TEST_IN_SSHD_NAMESPACE", "1"}}}));
}

}  // namespace
}  // namespace orvel::teams_browser_shell
