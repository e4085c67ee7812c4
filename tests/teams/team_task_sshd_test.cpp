// A team task on "another machine" reached through a real OpenSSH server on
// loopback: the command line crosses ssh and the remote login shell exactly as
// it would on a build box. The cases run in a child with a fresh home and /run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "fixtures/command_lines.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "teams/team_task_request_fixture.h"
#include "teams/team_task_run.h"

namespace orvel {
namespace {

constexpr const char* kInSshdNamespace = "ORVEL_TEST_IN_SSHD_NAMESPACE";

// The prompt crosses on ssh's standard input, never a command line: not the local ssh's,
// not the remote login shell's, not the CLI's (another user of either computer reads them
// all). Each CLI gets it byte for byte where it is told to: standard input, or a file only
// this user can read that is gone once the task ends.
TEST(TeamsOverSshdInNamespace, PromptReachesTheRemoteCliByteForByteAndNoCommandLine) {
    if (!std::getenv(kInSshdNamespace)) GTEST_SKIP() << "runs inside a private mount namespace only";
    testing::TempFolder folder;
    const std::filesystem::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(folder.path(), home, "loopback-box");
    ASSERT_EQ(sshd.failure(), "");

    // The remote login's profile puts the stand-in CLIs first.
    std::filesystem::create_directories(home / "bin");
    std::ofstream(home / ".profile") << "PATH=\"$HOME/bin:$PATH\"\n";
    const auto seen = folder.path() / "seen";
    std::filesystem::create_directories(seen);
    for (const char* program : {"claude", "codex", "grok", "hermes"}) {
        const auto path = home / "bin" / program;
        std::ofstream(path) << testing::task_reading_cli_script(seen);
        ::chmod(path.c_str(), 0755);
    }

    testing::ScopedEnvironment environment;
    environment.set("ORVEL_TEAMS_TASK_TIMEOUT_SECONDS", "120");
    const std::string marker = "ledger-7f3a9c";
    for (const char* kind : {"claude-code", "codex", "grok-cli", "hermes"}) {
        SCOPED_TRACE(kind);
        for (const char* name : {"received", "file-mode", "task-path", "running", "go"})
            std::filesystem::remove(seen / name);
        auto request = testing::sample_team_task_request(kind, "loopback-box");
        request.runtime_label = kind;
        request.instruction = "Rewrite the payroll export for " + marker +
                              ": blanks  and 'single' \"double\" $(id) `id` back\\slash\nline two "
                              "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82 $HOME";
        auto running = std::async(std::launch::async, [&request] { return run_team_task_runtime(request); });
        const bool is_running = testing::wait_until([&] { return std::filesystem::exists(seen / "running"); });
        const auto holding = testing::command_lines_holding({marker, "Seat mission:", "Rewrite the payroll"});
        std::ofstream(seen / "go").flush();
        auto run = running.get();
        ASSERT_TRUE(is_running);
        EXPECT_EQ(holding, std::vector<std::string>{});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->summary.outcome, "read");
        std::ifstream in(seen / "received", std::ios::binary);
        const std::string arrived((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(arrived, build_team_task_prompt(request));
        EXPECT_NE(arrived.find("$(id) `id` back\\slash\nline two \xc3\xa9"), std::string::npos);
        if (std::string_view(kind) == "grok-cli" || std::string_view(kind) == "hermes") {
            std::ifstream mode_in(seen / "file-mode");
            const std::string modes((std::istreambuf_iterator<char>(mode_in)), {});
            const auto user = std::to_string(::geteuid());
            EXPECT_EQ(modes, "600 " + user + "\n700 " + user + "\n");
            std::ifstream path_in(seen / "task-path");
            const std::filesystem::path task(std::string((std::istreambuf_iterator<char>(path_in)), {}));
            EXPECT_FALSE(task.empty());
            EXPECT_FALSE(std::filesystem::exists(task.parent_path())) << task;
        }
    }
}

TEST(TeamsOverSshd, RunsInAPrivateMountNamespace) {
    if (std::getenv(kInSshdNamespace)) GTEST_SKIP();
    if (!testing::loopback_sshd_available()) GTEST_SKIP() << "needs root, sshd, ssh and ssh-keygen";
    EXPECT_TRUE(testing::rerun_self({.filter = "TeamsOverSshdInNamespace.*",
                                     .marker = kInSshdNamespace,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .fresh_home_and_run = true}));
}

}  // namespace
}  // namespace orvel
