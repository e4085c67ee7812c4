// A team task on "another machine" reached through a real OpenSSH server on
// loopback: the command line crosses ssh and the remote login shell exactly as
// it would on a build box. The cases run in a child with a fresh home and /run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "teams/team_task_request_fixture.h"
#include "teams/team_task_run.h"

namespace orvel {
namespace {

constexpr const char* kInSshdNamespace = "ORVEL_TEST_IN_SSHD_NAMESPACE";

TEST(TeamsOverSshdInNamespace, PromptReachesTheRemoteCliByteForByte) {
    if (!std::getenv(kInSshdNamespace)) GTEST_SKIP() << "runs inside a private mount namespace only";
    testing::TempFolder folder;
    const std::filesystem::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(folder.path(), home, "loopback-box");
    ASSERT_EQ(sshd.failure(), "");

    // The remote login's profile puts the fake CLI first; it keeps its prompt word and prints a snapshot.
    std::filesystem::create_directories(home / "bin");
    std::ofstream(home / ".profile") << "PATH=\"$HOME/bin:$PATH\"\n";
    const auto received = folder.path() / "received";
    const auto claude = home / "bin" / "claude";
    std::ofstream(claude) << "#!/bin/sh\nprintf '%s' \"$2\" > '" << received.string()
                          << "'\nprintf '%s' '{\"status\":\"done\",\"outcome\":\"remote\"}'\n";
    ::chmod(claude.c_str(), 0755);

    testing::ScopedEnvironment environment;
    environment.set("ORVEL_TEAMS_TASK_TIMEOUT_SECONDS", "120");
    auto request = testing::sample_team_task_request("claude-code", "loopback-box");
    request.runtime_label = "Claude Code";
    request.instruction =
        "blanks  and 'single' \"double\" $(id) `id` back\\slash\nline two \xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82 $HOME";
    auto run = run_team_task_runtime(request);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->summary.outcome, "remote");
    std::ifstream in(received, std::ios::binary);
    const std::string arrived((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(arrived, build_team_task_prompt(request));
    EXPECT_NE(arrived.find("$(id) `id` back\\slash\nline two \xc3\xa9"), std::string::npos);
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
