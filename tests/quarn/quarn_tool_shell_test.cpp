#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "fixtures/owned_process_tools.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class QuarnToolShellTest : public ::testing::Test {
protected:
    void SetUp() override { context = *resolve_quarn_workspace_root(folder.path()); }

    Result<BuiltinToolExecution> shell(std::string command, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json arguments = {{"command", std::move(command)}, {"cwd", context.root.string()}};
        arguments.update(extra);
        return execute_builtin_quarn_tool(context, "shell.exec", arguments);
    }

    testing::TempFolder folder{"quarn-shell"};
    QuarnToolContext context;
};

TEST_F(QuarnToolShellTest, RunsInTheWorkspaceAndReportsExitCodeAndOutput) {
    auto done = shell("  pwd; echo oops >&2; exit 3  ");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->result["stdout"], context.root.string() + "\n");
    EXPECT_EQ(done->result["stderr"], "oops\n");
    EXPECT_EQ(done->result["exitCode"], 3);
    EXPECT_EQ(done->result["ok"], false);
    EXPECT_EQ(done->result["timedOut"], false);
    EXPECT_EQ(done->receipt_details["outcome"], "completed");
    EXPECT_EQ(done->receipt_details["cwd"], context.root.string());
    EXPECT_EQ(done->receipt_details["stderrBytes"], 5);
    EXPECT_EQ(done->receipt_details["wildcardApproval"], false);
    EXPECT_EQ(done->summary, "Quarn completed an explicitly approved shell command");

    auto fine = shell("read line; echo \"[$line]\"");
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->result["stdout"], "[]\n");  // standard input is empty
    EXPECT_EQ(fine->result["ok"], true);
}

TEST_F(QuarnToolShellTest, OutputBeyondTheBoundIsDrainedAndCutWithTheMarker) {
    auto big = shell("head -c 100000 /dev/zero | tr '\\0' x; printf '\\377' >&2");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->result["stdout"], std::string(65536, 'x') + "\n[ORVEL output truncated at the configured limit]");
    EXPECT_EQ(big->result["stdoutTruncated"], true);
    EXPECT_EQ(big->receipt_details["stdoutBytes"], 65536 + 49);
    EXPECT_EQ(big->result["stderr"], "\xEF\xBF\xBD");
    EXPECT_EQ(big->result["stderrTruncated"], false);
    EXPECT_EQ(big->result["exitCode"], 0);
}

bool process_has_ended(int pid) {
    return testing::wait_until([pid] { return testing::process_is_gone(pid); });
}

int read_pid(const fs::path& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

TEST_F(QuarnToolShellTest, TheTimeoutKillsTheWholeGroup) {
    const auto started = std::chrono::steady_clock::now();
    auto stopped = shell("sleep 30 & echo $! > bg.pid; sleep 30", {{"timeoutMs", 300}});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(stopped->result["timedOut"], true);
    EXPECT_EQ(stopped->result["ok"], false);
    EXPECT_EQ(stopped->result["exitCode"], 1);
    EXPECT_EQ(stopped->receipt_details["outcome"], "timed_out");
    EXPECT_EQ(stopped->summary, "Quarn stopped an approved shell command at its hard timeout");
    const int background = read_pid(context.root / "bg.pid");
    ASSERT_GT(background, 0);
    EXPECT_TRUE(process_has_ended(background)) << "a process of the command's group outlived the time-out";
}

TEST_F(QuarnToolShellTest, ABackgroundChildHoldingThePipesDoesNotHangTheCall) {
    const auto started = std::chrono::steady_clock::now();
    auto done = shell("echo started; (sleep 30 & echo $! > bg.pid); exit 0");
    ASSERT_TRUE(done) << done.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(done->result["stdout"], "started\n");
    EXPECT_EQ(done->result["timedOut"], false);
    if (const int background = read_pid(context.root / "bg.pid"); background > 0) ::kill(background, SIGKILL);
}

TEST_F(QuarnToolShellTest, OnlyTheWhitelistedVariablesReachTheCommand) {
    testing::ScopedEnvironment environment("ORVEL_TEST_SHELL_SECRET", "visible?");
    environment.set("LC_ALL", std::nullopt);
    environment.set("LANG", "C.UTF-8");
    auto listed = shell("env | sort");
    ASSERT_TRUE(listed) << listed.error();
    const std::string out = listed->result["stdout"];
    EXPECT_EQ(out.find("ORVEL_TEST_SHELL_SECRET"), std::string::npos);
    EXPECT_EQ(out.find("HOME="), std::string::npos);
    EXPECT_EQ(out.find("LC_ALL"), std::string::npos);
    EXPECT_NE(out.find("LANG=C.UTF-8\n"), std::string::npos);
    EXPECT_NE(out.find("PATH="), std::string::npos);
}

TEST_F(QuarnToolShellTest, ArgumentsAndWorkingDirectoryAreCheckedBeforeAnythingRuns) {
    std::ofstream(folder.path() / "file.txt") << "x";
    struct Case {
        nlohmann::json arguments;
        std::string error;
    };
    const Case cases[] = {
        {{{"command", "true"}}, "Tool arguments require a non-empty cwd"},
        {{{"cwd", context.root.string()}}, "Tool arguments require a non-empty command"},
        {{{"command", std::string(4001, 'x')}, {"cwd", context.root.string()}},
         "Tool argument command exceeds 4000 bytes"},
        {{{"command", "true"}, {"cwd", (context.root / "file.txt").string()}},
         "shell.exec cwd must be a workspace directory"},
        {{{"command", "true"}, {"cwd", "/"}},
         "Quarn workspace scope refused the path: Folder shell actions are limited to the ORVEL OS workspace."},
        {{{"command", std::string("echo a\0b", 8)}, {"cwd", context.root.string()}},
         "shell.exec command contains a null byte"},
    };
    for (const auto& c : cases) {
        auto outcome = execute_builtin_quarn_tool(context, "shell.exec", c.arguments);
        ASSERT_FALSE(outcome) << c.arguments.dump();
        EXPECT_EQ(outcome.error(), c.error);
    }
}

}  // namespace
}  // namespace orvel
