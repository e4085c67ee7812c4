// The agent and project commands through the orvel-os executable in its browser
// shell, signed in against the fake account service, with the agent's machine a
// real sshd on loopback (a fresh home and /run, a keyring of the test's own).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/proc_file.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_ports.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "platform/process.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel::agents_browser_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kInSshdNamespace = "ORVEL_TEST_IN_AGENTS_SSHD_NAMESPACE";
constexpr std::string_view kHandle = "agents@example.test";
constexpr std::string_view kPassword = "pw agents-shell 8Qe";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AgentsOverSshThroughTheApp, FilesMessagesMemoryAccessAndProjects) {
    if (!std::getenv(kInSshdNamespace)) GTEST_SKIP() << "runs with a fresh home, /run and keyring only";
    testing::TempFolder root{"agents-shell"};
    testing::FakeAccountService accounts;
    accounts.add_account({61, std::string(kHandle), std::string(kPassword), "agents"});
    auto environment = testing::own_folders_environment(root.path());
    environment.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts.base_url());
    const fs::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(root.path(), home, "agent-box");
    ASSERT_EQ(sshd.failure(), "");

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment, root.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt);
    const auto value = [&](const json& request) {
        auto answer = app.call(request);
        EXPECT_EQ(answer["ok"], true) << answer.dump() << app.standard_error();
        return answer["value"];
    };
    // The machine row as another tool writes it.
    ASSERT_EQ(testing::run_sqlite((root.path() / "workspace" / "system" / "orvel.db").string(),
                                    "INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, "
                                    "status, updated_at) VALUES ('machine-box', 'Box', 'worker', 'linux', "
                                    "'agent-box', 0, '[]', 'configured', '2026-01-01T00:00:00Z')"),
              0);

    const auto remote = root.path() / "remote";
    fs::create_directories(remote);
    const auto saved = value({{"cmd", "save_agent"},
                              {"args", {{"input", {{"id", "agent-shell"}, {"name", "Shell agent"}, {"runtime", "sh"},
                                                   {"hostId", "machine-box"}, {"role", "helper"},
                                                   {"workingDirectory", remote.string()},
                                                   {"messageCommand", "printf '%s' {message} > marker"},
                                                   {"risk", "low"}}}}}});
    ASSERT_EQ(saved["agents"].size(), 1u);

    const auto file = (remote / "it's here.md").string();
    value({{"cmd", "save_agent_file"}, {"args", {{"agentId", "agent-shell"}, {"path", file}, {"content", "it's\nfine"}}}});
    EXPECT_EQ(read_file(file), "it's\nfine");
    const auto read = value({{"cmd", "read_agent_file"}, {"args", {{"agentId", "agent-shell"}, {"path", file}}}});
    EXPECT_EQ(read, json({{"content", "it's\nfine"}, {"path", file}, {"source", "agent-box"}}));

    // The host acknowledged once, the message runs there and leaves its marker and receipt.
    auto teams = value({{"cmd", "read_teams_state"}});
    teams["dispatchAcknowledgments"] = json::array({{{"schemaVersion", 1}, {"hostKey", "ssh:agent-box"},
                                                     {"hostLabel", "agent-box"}, {"sshHost", "agent-box"},
                                                     {"acknowledgedAt", "2026-12-17T12:00:00.000Z"}}});
    value({{"cmd", "save_teams_state"}, {"args", {{"state", teams}}}});
    const auto sent = value({{"cmd", "send_agent_message"}, {"args", {{"agentId", "agent-shell"}, {"message", "hi 'there'"}}}});
    EXPECT_EQ(read_file(remote / "marker"), "hi 'there'");
    // Receipts of one second tie on their time stamp, so the message's is looked for by its action.
    json message_receipt;
    for (const auto& receipt : sent["receipts"])
        if (receipt["action"] == "Send Agent Message") message_receipt = receipt;
    ASSERT_TRUE(message_receipt.is_object()) << sent["receipts"].dump();
    EXPECT_EQ(message_receipt["target"], "Shell agent");
    EXPECT_EQ(message_receipt["result"], "success");
    EXPECT_EQ(message_receipt["proof"], "target=agent-box\nmode=remote runtime command\nstdout=\nstderr=");

    value({{"cmd", "set_agent_memory_access"},
           {"args", {{"agentId", "agent-shell"}, {"accessMode", "scoped"}, {"scopes", {"notes"}}}}});
    const auto manifest = json::parse(read_file(root.path() / "workspace" / "memory" / "context-manifest.json"));
    EXPECT_EQ(manifest["sharedAgentIds"], json::array({"agent-shell"}));
    EXPECT_EQ(manifest["agentAccess"][0]["scopes"], json::array({"notes"}));

    const json project = {{"id", "project-shell"}, {"name", "Shell project"}, {"kind", "local"}};
    value({{"cmd", "save_project"}, {"args", {{"input", project}}}});
    const auto again = value({{"cmd", "save_project"}, {"args", {{"input", project}}}});
    ASSERT_EQ(again["projects"].size(), 1u);
    EXPECT_EQ(again["projects"][0]["revision"], 2);

    // A runtime running with a key on its command line is found over the sshd, and
    // the key reaches neither the answer nor the published receipts.
    const auto codex = root.path() / "runtime" / "codex";
    fs::create_directories(codex.parent_path());
    std::ofstream(codex) << "#!/bin/sh\nsleep 600\n";
    fs::permissions(codex, fs::perms::owner_all);
    platform::ProcessSpec spec;
    spec.argv = {codex.string(), "--api-key", "sk-test-1"};
    auto running = platform::OwnedProcess::start_held(spec);
    ASSERT_TRUE(running.has_value()) << running.error();
    ASSERT_TRUE((*running)->resume().has_value());
    const auto cmdline = fs::path("/proc") / std::to_string((*running)->pid()) / "cmdline";
    ASSERT_TRUE(testing::wait_until([&] { return read_file(cmdline).find("sk-test-1") != std::string::npos; }));
    const auto found = value({{"cmd", "discover_agent_systems"}, {"args", {{"machineId", "machine-box"}}}});
    // The call's reply is read into a sorted object here; the unit test holds the key order.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(found["state"].contains("receipts"));
    EXPECT_EQ(found["discovery"]["machineId"], "machine-box");
    EXPECT_EQ(found.dump().find("sk-test-1"), std::string::npos);
    json codex_process;
    for (const auto& system : found["discovery"]["systems"])
        if (system["name"] == "Codex process") codex_process = system;
    ASSERT_TRUE(codex_process.is_object()) << found["discovery"].dump();
    EXPECT_NE(codex_process["evidence"].dump().find("codex [arguments hidden]"), std::string::npos)
        << codex_process.dump();
    const auto receipts = read_file(root.path() / "workspace" / "receipts" / "receipts.json");
    EXPECT_NE(receipts.find("Agentic System Discovery"), std::string::npos);
    EXPECT_EQ(receipts.find("sk-test-1"), std::string::npos);
    EXPECT_TRUE((*running)->terminate(std::chrono::milliseconds(500), std::chrono::seconds(5)).has_value());
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// Whether a process other than an ssh client has `argument` on its command line.
bool runs_with_argument(const std::string& argument) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // A process that ends meanwhile reads as nothing.
        const auto cmdline = read_proc_file((entry.path() / "cmdline").string()).value_or("");
        if (cmdline.empty() || cmdline.find(argument) == std::string::npos) continue;
        const auto program = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename();
        if (program != "ssh") return true;
    }
    return false;
}

// A quit while a call waits on the other machine (a remote read that never
// ends): the call is told to stop, so the exit does not wait out its deadline,
// set far off here, and the next start is ready on the page's port.
TEST(AgentsOverSshThroughTheApp, AQuitDuringARemoteCallEndsItAndTheNextStartIsReady) {
    if (!std::getenv(kInSshdNamespace)) GTEST_SKIP() << "runs with a fresh home, /run and keyring only";
    testing::TempFolder root{"agents-quit"};
    testing::FakeAccountService accounts;
    accounts.add_account({62, std::string(kHandle), std::string(kPassword), "agents-quit"});
    auto environment = testing::own_folders_environment(root.path());
    environment.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts.base_url());
    environment.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(testing::free_loopback_port()));
    environment.emplace_back("ORVEL_EXIT_DEADLINE_MS", "60000");
    const fs::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(root.path(), home, "agent-box");
    ASSERT_EQ(sshd.failure(), "");

    fs::create_directories(root.path() / "first");
    auto app = std::make_unique<testing::BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, root.path() / "first");
    const auto page_port = app->wait_ready().first;
    ASSERT_NE(page_port, 0) << app->standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(*app, kHandle, kPassword), std::nullopt);
    ASSERT_EQ(testing::run_sqlite((root.path() / "workspace" / "system" / "orvel.db").string(),
                                    "INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, "
                                    "status, updated_at) VALUES ('machine-box', 'Box', 'worker', 'linux', "
                                    "'agent-box', 0, '[]', 'configured', '2026-01-01T00:00:00Z')"),
              0);
    const auto remote = root.path() / "remote";
    fs::create_directories(remote);
    const auto saved = app->call({{"cmd", "save_agent"},
                                  {"args", {{"input", {{"id", "agent-quit"}, {"name", "Quit agent"}, {"runtime", "sh"},
                                                       {"hostId", "machine-box"}, {"role", "helper"},
                                                       {"workingDirectory", remote.string()}, {"risk", "low"}}}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    // Nobody ever writes to it: its reader waits.
    const auto never_written = (remote / "never-written").string();
    ASSERT_EQ(::mkfifo(never_written.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&app = *app, never_written] {
        return app.call({{"cmd", "read_agent_file"}, {"args", {{"agentId", "agent-quit"}, {"path", never_written}}}});
    });
    ASSERT_TRUE(testing::wait_until([&] { return runs_with_argument(never_written); }));

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    EXPECT_EQ(app->wait_exit(2 * testing::kPatience), 0) << app->standard_error();
    EXPECT_EQ(app->standard_error().find("ORVEL OS ended its exit after"), std::string::npos) << app->standard_error();
    (void)reading.get();
    // The remote reader, if its session left it behind, is let go: also one whose shell opens
    // the pipe only now, which a single opening for writing would miss, and which would then
    // hold the server's session, and its log, open for good.
    EXPECT_TRUE(testing::wait_until([&] {
        if (const int writer = ::open(never_written.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
        return !runs_with_argument(never_written);
    }));

    fs::create_directories(root.path() / "next");
    app = std::make_unique<testing::BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, root.path() / "next");
    EXPECT_EQ(app->wait_ready().first, page_port) << app->standard_error();
    EXPECT_EQ(app->stop(), 0) << app->standard_error();
}

TEST(AgentsBrowserShell, ReachesALoopbackSshdWithAFreshHomeRunAndKeyring) {
    if (std::getenv(ORVEL_PRIVATE_KEYRING_MARKER)) GTEST_SKIP();
    if (!testing::loopback_sshd_available() ||
        std::system("command -v dbus-run-session gnome-keyring-daemon sqlite3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, sshd, ssh, ssh-keygen, sqlite3, a session bus and GNOME Keyring";
    EXPECT_TRUE(testing::rerun_self({.filter = "AgentsOverSshThroughTheApp.*",
                                     .marker = ORVEL_PRIVATE_KEYRING_MARKER,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .private_keyring = true,
                                     .fresh_home_and_run = true,
                                     .environment = {{kInSshdNamespace, "1"}}}));
}

}  // namespace
}  // namespace orvel::agents_browser_shell
