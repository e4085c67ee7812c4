#include "teams/team_task_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixtures/command_lines.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "teams/team_task_request_fixture.h"

namespace orvel {
namespace {

const std::string kExited =
    "Codex failed because the runtime exited before returning a result. Run `codex login status` on that host, fix "
    "what it reports, then retry.";
const std::string kBadFields = "The Teams task is missing a valid team, seat, runtime, instruction, or working directory.";

TeamTaskExecutionRequest codex_request() { return testing::sample_team_task_request(); }

// A fake CLI: a shell script run as the seat's program, leaving a marker when it starts.
class TeamsRun : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("ORVEL_CODEX_BIN", (folder.path() / "codex").string());
        environment.set("ORVEL_TEAMS_TASK_TIMEOUT_SECONDS", "30");
    }
    void fake_cli(const std::string& body, const std::string& name = "codex") {
        const auto path = folder.path() / name;
        std::ofstream(path) << "#!/bin/sh\ntouch '" << marker().string() << "'\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    std::filesystem::path marker() const { return folder.path() / "started"; }
    bool started() const { return std::filesystem::exists(marker()); }

    testing::TempFolder folder;
    testing::ScopedEnvironment environment;
};

TEST_F(TeamsRun, ExitStatusAndOutputDecideTheAnswer) {
    const std::string pad = "head -c 262129 /dev/zero | tr '\\0' ' '; printf '{\"outcome\":\"x\"}'";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // nothing: a snapshot with outcome "x"
    };
    const Case cases[] = {
        {"not found wins over auth", "echo auth >&2; exit 127",
         "Codex failed because the CLI was not found on the selected host. Run `codex login status` on that host, fix "
         "what it reports, then retry."},
        {"auth", "echo 'HTTP 401 Unauthorized' >&2; exit 1",
         "Codex failed because the runtime rejected its authentication. Run `codex login status` on that host, fix "
         "what it reports, then retry."},
        {"auth split over two chunks", "printf 'AU' >&2; sleep 0.3; printf 'Th' >&2; exit 3",
         "Codex failed because the runtime rejected its authentication. Run `codex login status` on that host, fix "
         "what it reports, then retry."},
        {"stdout not looked at on failure", "printf '{\"outcome\":\"x\"}'; exit 1", kExited},
        {"ended by a signal", "kill -9 $$", kExited},
        {"not text", "printf '\\377\\376{\"outcome\":\"x\"}'",
         "The runtime returned non-text output instead of a typed snapshot. Retry after checking the CLI version."},
        {"stdin read to its end", "cat > /dev/null; printf 'note {\"outcome\":\"x\"} end'", std::nullopt},
        {"a character cut between two chunks", "printf '{\"outcome\":\"x\",\"keyFindings\":[\"caf\\303'; sleep 0.3; printf '\\251\"]}'",
         std::nullopt},
        {"a cut character finished wrongly", "printf '{\"outcome\":\"x\"}\\342\\202'; sleep 0.3; printf 'x'",
         "The runtime returned non-text output instead of a typed snapshot. Retry after checking the CLI version."},
        {"a cut character never finished", "printf '{\"outcome\":\"x\"}\\342\\202'",
         "The runtime returned non-text output instead of a typed snapshot. Retry after checking the CLI version."},
        {"262144 bytes", pad, std::nullopt},
        {"262145 bytes", pad + "; printf ' '",
         "The runtime returned more than the typed snapshot limit. Ask it to return only outcome, key findings, open "
         "questions, and receipts."},
        {"nothing", "true",
         "The runtime did not return a typed snapshot. Retry the task; if it repeats, verify the runtime's headless "
         "command."},
    };
    for (const auto& c : cases) {
        fake_cli(c.body);
        auto run = run_team_task_runtime(codex_request());
        if (c.error) {
            ASSERT_FALSE(run) << c.name;
            EXPECT_EQ(run.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(run) << c.name << ": " << run.error();
            EXPECT_EQ(run->summary.outcome, "x") << c.name;
        }
    }
}

TEST_F(TeamsRun, SnapshotCarriesTheRequestAndTheRuntimeResult) {
    fake_cli(R"(printf '%s' '{"status":{"failed":null},"outcome":"  kept ","keyFindings":["a"],"receipts":[{"receiptId":"r","kind":"test","label":"l"}]}')");
    auto run = run_team_task_runtime(codex_request());
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(std::regex_match(run->snapshot_id, std::regex("snapshot\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(run->team_id, "team.1");
    EXPECT_EQ(run->task_id, "task.1");
    EXPECT_EQ(run->summary.status, RuntimeSnapshotStatus::failed);
    EXPECT_EQ(run->summary.outcome, "  kept ");
    EXPECT_EQ(run->summary.key_findings, std::vector<std::string>{"a"});
    ASSERT_EQ(run->receipts.size(), 1u);
    EXPECT_EQ(run->receipts[0].locator, std::nullopt);
    EXPECT_TRUE(std::regex_search(run->created_at, std::regex("\\.\\d{3}Z$")));
}

TEST_F(TeamsRun, RefusedRequestsStartNothing) {
    fake_cli("printf '{\"outcome\":\"x\"}'");
    fake_cli("exit 0", "ssh");
    environment.set("PATH", folder.path().string() + ":/usr/bin:/bin");
    const std::string host = "The selected runtime host is not a valid SSH target. Fix the machine SSH host and try again.";
    struct Case {
        const char* name;
        void (*change)(TeamTaskExecutionRequest&);
        std::string error;
    };
    const Case cases[] = {
        {"blank team", [](auto& r) { r.team_id = "   "; }, kBadFields},
        {"runtime id of 241 bytes", [](auto& r) { r.runtime_id = std::string(241, 'r'); }, kBadFields},
        {"working directory of 2001 bytes", [](auto& r) { r.working_directory = std::string(2001, 'w'); }, kBadFields},
        {"blank instruction", [](auto& r) { r.instruction = " \n "; }, kBadFields},
        // A NUL would end the argument there and the CLI would get a cut prompt.
        {"NUL in the instruction", [](auto& r) { r.instruction = std::string("Build\0 and delete", 18); }, kBadFields},
        {"NUL in the model", [](auto& r) { r.model_id = std::string("m\0", 2); }, kBadFields},
        {"NUL in the working directory", [](auto& r) { r.working_directory = std::string("/w\0x", 4); }, kBadFields},
        {"NUL in a contract item",
         [](auto& r) { r.role_contract = RoleContract{"r", "Builder", "Ship", {std::string("a\0b", 3)}, {"diff"}}; },
         kBadFields},
        {"jump host option", [](auto& r) { r.ssh_host = "-Jhost"; }, host},
        {"option after the user", [](auto& r) { r.ssh_host = "u@-x"; }, host},
        {"host of 241 bytes", [](auto& r) { r.ssh_host = std::string(241, 'h'); }, host},
    };
    for (const auto& c : cases) {
        auto request = codex_request();
        c.change(request);
        auto run = run_team_task_runtime(request);
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        EXPECT_FALSE(started()) << c.name;
    }
    auto request = codex_request();
    request.runtime_id = std::string(240, 'r');
    request.instruction = "  " + std::string(20000, 'i') + "\n";
    request.team_id = " a ";
    EXPECT_TRUE(run_team_task_runtime(request));
    // A prompt longer than one argument may be is no argument: it reaches the CLI whole.
    fake_cli("cat > '" + (folder.path() / "received").string() + "'; printf '{\"outcome\":\"x\"}'");
    request.role_contract = RoleContract{"r", "Builder", "Ship", {std::string(140000, 'a')}, {"diff"}};
    auto long_prompt = run_team_task_runtime(request);
    ASSERT_TRUE(long_prompt) << long_prompt.error();
    std::ifstream in(folder.path() / "received", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), build_team_task_prompt(request));
}

TEST_F(TeamsRun, TimeLimitEndsTheRunAndItsTree) {
    environment.set("ORVEL_TEAMS_TASK_TIMEOUT_SECONDS", "2");
    const auto child_pid = folder.path() / "child.pid";
    // The child ignores the polite signal, so only the tree's end stops it.
    fake_cli("sh -c 'trap \"\" TERM; sleep 300' & echo $! > '" + child_pid.string() + "'; wait");
    const auto began = std::chrono::steady_clock::now();
    auto run = run_team_task_runtime(codex_request());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), kExited);
    // Far below the child's 300 s, far above the 2 s limit and what load adds to it.
    EXPECT_LT(took, std::chrono::seconds(60));
    int pid = 0;
    std::ifstream(child_pid) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(orvel::testing::wait_until([pid] { return ::kill(pid, 0) != 0; })) << "the child outlived the run";
}

long long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    return 0;
}

TEST_F(TeamsRun, RunawayOutputIsNotKept) {
    // 512 MiB on each stream: the answer is the limit text, and the core keeps only what decides it.
    fake_cli("head -c 536870912 /dev/zero >&2 & head -c 536870912 /dev/zero; wait");
    // A loaded machine needs a while for a GiB through two pipes; the limit is not what is tested here.
    environment.set("ORVEL_TEAMS_TASK_TIMEOUT_SECONDS", "900");
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before = peak_rss_kib();
    auto run = run_team_task_runtime(codex_request());
    const auto after = peak_rss_kib();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(),
              "The runtime returned more than the typed snapshot limit. Ask it to return only outcome, key findings, "
              "open questions, and receipts.");
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB -> " << after << " KiB";
}

constexpr const char* kInsideTerminal = "ORVEL_TEAMS_RUN_INSIDE_TERMINAL";

// Runs inside a session whose controlling terminal is a pseudo-terminal (below).
TEST_F(TeamsRun, InsideTerminalCliHasNoTerminal) {
    if (!::getenv(kInsideTerminal)) GTEST_SKIP() << "run by CliCannotOpenTheTerminal";
    const int own = ::open("/dev/tty", O_RDWR);
    ASSERT_GE(own, 0) << "the test itself has a terminal";
    ::close(own);
    fake_cli("if (: < /dev/tty) 2>/dev/null; then printf '{\"outcome\":\"terminal\"}'; "
             "else printf '{\"outcome\":\"none\"}'; fi");
    auto run = run_team_task_runtime(codex_request());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->summary.outcome, "none");
}

TEST(TeamsRunTerminal, CliCannotOpenTheTerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid();
        // The first terminal a session leader opens becomes its controlling terminal.
        const int terminal = ::open(slave.c_str(), O_RDWR);
        if (terminal < 0) ::_exit(90);
        ::dup2(terminal, STDIN_FILENO);
        ::setenv(kInsideTerminal, "1", 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=TeamsRun.InsideTerminalCliHasNoTerminal", nullptr);
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Another user of the computer reads every process's command line, so a task's prompt
// stands on none of them while it runs: not the CLI's, not its shell's, not `ssh`'s. Each
// CLI finds the prompt byte for byte where it is told to (standard input, or the file
// only this user can read, gone once the run ends), on this computer and over a stand-in
// `ssh` that does what ssh does with its words after the host: joins them with blanks for
// the remote user's shell, here a local one, and hands it its standard input.
TEST_F(TeamsRun, NoCommandLineHoldsThePromptAndEachCliReadsItWhole) {
    const auto home = folder.path() / "home";
    const auto seen = folder.path() / "seen";
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_directories(seen);
    std::ofstream(home / ".profile") << "PATH=\"$HOME/bin:$PATH\"\n";
    fake_cli("shift; exec sh -c \"$*\"", "ssh");
    struct Kind {
        const char* kind;
        const char* program;
        const char* variable;
    };
    const Kind kinds[] = {{"claude-code", "claude", "ORVEL_CLAUDE_BIN"},
                          {"codex", "codex", "ORVEL_CODEX_BIN"},
                          {"grok-cli", "grok", "ORVEL_GROK_BIN"},
                          {"hermes", "hermes", "ORVEL_HERMES_BIN"}};
    for (const auto& k : kinds) {
        const auto path = home / "bin" / k.program;
        std::ofstream(path) << testing::task_reading_cli_script(seen);
        ::chmod(path.c_str(), 0755);
        environment.set(k.variable, path.string());
    }
    environment.set("HOME", home.string());
    environment.set("PATH", folder.path().string() + ":/usr/bin:/bin");
    const std::string marker = "ledger-7f3a9c";
    for (const bool remote : {false, true}) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(k.kind) + (remote ? " over ssh" : " here"));
            for (const char* name : {"received", "file-mode", "task-path", "running", "go"})
                std::filesystem::remove(seen / name);
            auto request = codex_request();
            request.runtime_kind = k.kind;
            if (remote) request.ssh_host = "tester@loopback-box";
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
            if (std::string_view(k.kind) == "grok-cli" || std::string_view(k.kind) == "hermes") {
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
}

TEST(TeamsPrompt, LinesFromTheRequestAndItsContract) {
    auto request = codex_request();
    request.working_directory = "/w";
    request.instruction = "  Build it \n";
    auto prompt = build_team_task_prompt(request);
    const std::string paragraph = prompt.substr(0, prompt.find('\n'));
    EXPECT_EQ(std::u32string(paragraph.begin(), paragraph.end()).size(), 908u);
    EXPECT_EQ(prompt.substr(paragraph.size()),
              "\n\nTeam: team.1\nSeat: seat.1\nRuntime: Codex\nSeat mission:\nNone declared.\nAllowed actions:\n- None "
              "declared.\nRequired proof:\n- None declared.\nWorking directory: /w\nInstruction:\nBuild it");
    request.role_contract = RoleContract{"r", "Builder", "  Ship \n", {"edit", "test"}, {""}};
    prompt = build_team_task_prompt(request);
    EXPECT_NE(prompt.find("\nSeat mission:\nShip\nAllowed actions:\n- edit\n- test\nRequired proof:\n- None declared.\n"),
              std::string::npos);
}

TEST(TeamsSnapshotIntake, ReadsOnlyOneTypedSnapshot) {
    const std::string invalid = "The runtime result was not valid typed snapshot JSON. Retry the task; raw transcripts are never accepted.";
    const std::string incomplete = "The runtime returned an incomplete typed snapshot. Retry the task after checking the runtime connection.";
    const std::string limits = "The runtime snapshot exceeded the Teams outcome limits. Ask for a concise result and retry.";
    const auto findings = [](int count, std::size_t size) {
        std::string list = "[";
        for (int i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + std::string(size, 'f') + "\"";
        return "{\"outcome\":\"x\",\"keyFindings\":" + list + "]}";
    };
    const auto receipts = [](int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string(R"({"receiptId":"r","kind":"k","label":"l"})");
        return "{\"outcome\":\"x\",\"receipts\":" + list + "]}";
    };
    struct Case {
        std::string output;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"text {\"status\":\"done\",\"outcome\":\"x\"} more", std::nullopt},
        {"{\"outcome\":\"x\"}{\"outcome\":\"y\"}", invalid},
        {"} {", incomplete},
        {"{", incomplete},
        {"{\"status\":\"Done\",\"outcome\":\"x\"}", invalid},
        {"{\"outcome\":\" \\n \"}", limits},
        {findings(64, 4000), std::nullopt},
        {findings(65, 1), limits},
        {findings(1, 4001), limits},
        {"{\"outcome\":\"x\",\"keyFindings\":[\"  \"]}", limits},
        {receipts(64), std::nullopt},
        {receipts(65), limits},
    };
    for (const auto& c : cases) {
        auto body = parse_typed_snapshot(c.output);
        if (c.error) {
            ASSERT_FALSE(body) << c.output.substr(0, 60);
            EXPECT_EQ(body.error(), *c.error) << c.output.substr(0, 60);
        } else {
            EXPECT_TRUE(body) << c.output.substr(0, 60) << ": " << body.error();
        }
    }
}

}  // namespace
}  // namespace orvel
