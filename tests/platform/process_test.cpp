/*
 * Runs real programs, mostly small /bin/sh scripts, through run_process, run_owned_process and
 * spawn_detached, and compares exit codes, signals, output and error text with exact values. A
 * ProcessSpec carries the command, input, limits and callbacks in. The Result holds an error when
 * the run could not start or its input failed, and otherwise a ProcessResult, even after a timeout
 * or a cancel. Scripts print the pids of what they leave behind, so that a test can check that
 * those processes went too.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/owned_process_tools.h"
#include "fixtures/wait_until.h"
#include "platform/process.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the test program;
// ignored, the write fails with EPIPE instead, the Broken pipe that the stdin tests expect.
class Process : public ::testing::Test {
protected:
    void SetUp() override { ignore_sigpipe_process_wide(); }
};

Result<ProcessResult> shell(std::string script, ProcessSpec spec = {}) {
    spec.argv = {"/bin/sh", "-c", std::move(script)};
    return run_process(spec);
}

// Polls, because a killed process ends, and is collected by whoever adopted it, some time after
// the signal was sent; a single look right after the run could still find it.
bool becomes_gone(pid_t pid) {
    return orvel::testing::wait_until([pid] { return orvel::testing::process_is_gone(pid); });
}

TEST_F(Process, ReportsExitCodesAndSignals) {
    // Either exit_code or term_signal is set, not both. A run ended by a signal has no exit code,
    // so the comparison with 0 in the loop is false and succeeded() must be false as well.
    struct Case {
        std::string script;
        std::optional<int> exit_code;
        std::optional<int> term_signal;
    };
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"kill -KILL $$", std::nullopt, SIGKILL},
        // The child gets SIGPIPE back although this process ignores it.
        {"kill -PIPE $$", std::nullopt, SIGPIPE},
    };
    for (const auto& c : cases) {
        auto result = shell(c.script);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, c.exit_code) << c.script;
        EXPECT_EQ(result->term_signal, c.term_signal) << c.script;
        EXPECT_EQ(result->succeeded(), c.exit_code == 0) << c.script;
        EXPECT_FALSE(result->timed_out);
    }
}

// Each stream carries 1 MiB, far more than a Linux pipe holds by default (64 KiB). A runner that
// read one stream to its end before the other would leave the other writer blocked, and the shell
// would not exit.
TEST_F(Process, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
    auto result = shell("yes out | head -c 1048576 & yes err | head -c 1048576 >&2; wait", {.timeout = 30s});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->standard_output.size(), 1048576u);
    EXPECT_EQ(result->standard_error.size(), 1048576u);
    EXPECT_TRUE(result->standard_output.starts_with("out\nout\n"));
    EXPECT_TRUE(result->standard_error.starts_with("err\nerr\n"));
}

TEST_F(Process, FeedsStandardInputWhileReadingOutput) {
    std::string input;
    // Just over 2 MiB of numbered lines, so a lost or swapped piece shows in the comparison. cat
    // writes while it is still being fed: if the runner wrote everything before reading, both
    // pipes would fill and neither side could go on.
    for (int i = 0; input.size() < 2 * 1048576; ++i) input += "line " + std::to_string(i) + "\n";
    auto echoed = run_process({.argv = {"cat"}, .stdin_text = input, .timeout = 30s});
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_EQ(echoed->exit_code, 0);
    EXPECT_TRUE(echoed->standard_output == input);

    // A child that never reads its input ends normally; what it did not read is dropped.
    auto ignored = run_process({.argv = {"true"}, .stdin_text = input, .timeout = 30s});
    ASSERT_TRUE(ignored.has_value()) << ignored.error();
    EXPECT_EQ(ignored->exit_code, 0);

    // Without stdin_text the child reads end of file at once.
    auto nothing = run_process({.argv = {"cat"}, .timeout = 30s});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->standard_output, "");
}

TEST_F(Process, AStdinWriteFailureWhenAskedKillsAndReapsTheGroupAndFails) {
    // The pids file is handed to sh after the script, where it becomes $0. The grandchild takes
    // its input from /dev/null so that it does not hold the read end of the pipe; once the child
    // closes its own, no reader is left and the write fails.
    const auto pids = std::filesystem::temp_directory_path() / ("orvel-stdin-pids-" + std::to_string(::getpid()));
    // The child names itself and a grandchild, then closes its input while 8 MiB wait to be written.
    const std::string script = R"sh(echo $$ > "$0"; sleep 30 </dev/null & echo $! >> "$0"; exec 0<&-; wait)sh";
    const std::string input(8u << 20, 'x');
    using Runner = Result<ProcessResult> (*)(const ProcessSpec&);
    for (Runner run : {&run_process, &run_owned_process}) {
        std::filesystem::remove(pids);
        ProcessSpec spec{.argv = {"/bin/sh", "-c", script, pids.string()}, .stdin_text = input, .timeout = 60s};
        spec.fail_on_stdin_write_error = true;
        auto result = run(spec);
        ASSERT_FALSE(result.has_value()) << "exit " << result->exit_code.value_or(-1);
        EXPECT_EQ(result.error(), "Unable to write stdin for /bin/sh: Broken pipe");
        std::ifstream named(pids);
        pid_t child = 0, grandchild = 0;
        ASSERT_TRUE(named >> child >> grandchild);
        // Reaped, not left a zombie for somebody else to collect.
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
        // waitpid gives 0 for a child still running and its pid for a zombie; -1 with ECHILD means
        // that the runner has already collected it.
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(becomes_gone(grandchild)) << "grandchild " << grandchild << " survived";
    }
    std::filesystem::remove(pids);

    // A child that fails without reading its input answers with its own words, however
    // early it went; one that ends well on part of its input still fails the run.
    for (Runner run : {&run_process, &run_owned_process}) {
        // A broken pipe alone does not decide the result: with exit 3 the child's code and message
        // are returned, so the runner needs the exit status first. The second script closes its
        // input 0.2 s in and writes its message only afterwards.
        for (const char* script : {"echo refused >&2; exit 3", "sleep 0.2; exec 0<&-; echo refused >&2; exit 3"}) {
            ProcessSpec spec{.argv = {"/bin/sh", "-c", script}, .stdin_text = input, .timeout = 30s};
            spec.fail_on_stdin_write_error = true;
            auto failed = run(spec);
            ASSERT_TRUE(failed.has_value()) << failed.error();
            EXPECT_EQ(failed->exit_code, 3);
            EXPECT_EQ(failed->standard_error, "refused\n");
        }
        // The shell exits with the status of sleep, which is 0, so there is no failure of the
        // child's to report and the unwritten input becomes the error.
        ProcessSpec spec{.argv = {"/bin/sh", "-c", "exec 0<&-; sleep 0.1"}, .stdin_text = input, .timeout = 30s};
        spec.fail_on_stdin_write_error = true;
        auto partial = run(spec);
        ASSERT_FALSE(partial.has_value());
        EXPECT_EQ(partial.error(), "Unable to write stdin for /bin/sh: Broken pipe");
    }

    // Not asked: the child keeps running with what it read, as before.
    auto dropped = run_process({.argv = {"/bin/sh", "-c", "exec 0<&-; echo kept"}, .stdin_text = input, .timeout = 30s});
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    EXPECT_EQ(dropped->exit_code, 0);
    EXPECT_EQ(dropped->standard_output, "kept\n");
}

TEST_F(Process, PassesArgumentsVerbatimWithoutAShell) {
    const std::vector<std::string> arguments = {"a b", "it's", "\"quoted\"", "$HOME", "; rm -rf /", "*", "", "`id`"};
    // printf repeats its format until the arguments run out, so each one comes back on a line of
    // its own in brackets, the empty one as []. Anything a shell had expanded or split would
    // differ from the list.
    ProcessSpec spec{.argv = {"printf", "[%s]\\n"}};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value()) << result.error();
    std::string expected;
    for (const auto& argument : arguments) expected += "[" + argument + "]\n";
    EXPECT_EQ(result->standard_output, expected);
}

TEST_F(Process, AppliesEnvironmentAndWorkingDirectory) {
    ::setenv("ORVEL_TEST_INHERITED", "kept", 1);
    ::setenv("ORVEL_TEST_REMOVED", "present", 1);
    auto directory = std::filesystem::temp_directory_path();
    // ${NAME-unset} gives its fallback only for a variable that does not exist, so one left behind
    // empty would be noticed. ORVEL_TEST_SET is listed twice and the later entry counts. pwd -P
    // resolves links, as canonical does on the expected side.
    auto result = shell(R"sh(printf '%s|%s|%s|%s' "$ORVEL_TEST_INHERITED" "${ORVEL_TEST_REMOVED-unset}" "$ORVEL_TEST_SET" "$(pwd -P)")sh",
                        {.environment = {{"ORVEL_TEST_SET", "first"},
                                         {"ORVEL_TEST_REMOVED", std::nullopt},
                                         {"ORVEL_TEST_SET", "last wins"}},
                         .working_directory = directory});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->standard_output,
              "kept|unset|last wins|" + std::filesystem::canonical(directory).string());

    auto cleared = run_process({.argv = {"/usr/bin/env"}, .environment = {{"ONLY", "1"}}, .clear_environment = true});
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
    EXPECT_EQ(cleared->standard_output, "ONLY=1\n");

    // The program is looked up on the PATH the child gets.
    auto bin = std::filesystem::temp_directory_path() / ("orvel-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "orvel-hello") << "#!/bin/sh\necho hello from path\n";
    std::filesystem::permissions(bin / "orvel-hello", std::filesystem::perms::owner_all);
    auto found = run_process({.argv = {"orvel-hello"}, .environment = {{"PATH", bin.string() + ":/usr/bin:/bin"}}});
    std::filesystem::remove_all(bin);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->standard_output, "hello from path\n");
}

TEST_F(Process, RefusesWhatCannotStart) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    auto directory = std::filesystem::temp_directory_path() / ("orvel-exec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "not-executable") << "#!/bin/sh\n";
    // Made executable below, yet in no format the kernel knows. A runner that handed such a file
    // to a shell, as execvp does, would not return the error expected here.
    std::ofstream(directory / "not-a-program") << "\x01\x02garbage";
    std::filesystem::permissions(directory / "not-executable", std::filesystem::perms::owner_read);
    std::filesystem::permissions(directory / "not-a-program", std::filesystem::perms::owner_all);
    const std::string prefix = "Unable to start " + directory.string();
    // The last case gives the length 3 so that the string keeps its NUL. An argument ends at its
    // first NUL when passed to exec, so the child would have seen only a.
    const Case cases[] = {
        {{}, "Unable to start process: no program given"},
        {{(directory / "not-executable").string()}, prefix + "/not-executable: Permission denied"},
        {{(directory / "not-a-program").string()}, prefix + "/not-a-program: Exec format error"},
        {{"orvel-no-such-program"}, "Unable to start orvel-no-such-program: No such file or directory"},
        {{"/nonexistent/tool"}, "Unable to start /nonexistent/tool: No such file or directory"},
        {{"printf", std::string("a\0b", 3)}, "Unable to start printf: an argument contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto result = run_process({.argv = c.argv});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    std::filesystem::remove_all(directory);
    auto missing_directory = run_process({.argv = {"true"}, .working_directory = "/nonexistent/dir"});
    ASSERT_FALSE(missing_directory.has_value());
    EXPECT_EQ(missing_directory.error(), "Unable to start true: No such file or directory");
}

// An owned child is forked before it execs, so it could only exit 127 where exec
// refuses an argument's size: both runs refuse it before starting, in exec's words.
TEST_F(Process, RefusesAnArgumentLongerThanExecTakes) {
    // Linux takes at most 32 pages for one argument, its closing NUL included. With 4096-byte
    // pages that is 131072 bytes, so 131071 characters pass and 131072 are refused.
    const auto longest = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 32 - 1;
    for (const auto run : {&run_process, &run_owned_process}) {
        auto over = run({.argv = {"/bin/echo", std::string(longest + 1, 'x')}});
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error(), "Unable to start /bin/echo: Argument list too long");
        auto at = run({.argv = {"/bin/echo", std::string(longest, 'x')}});
        ASSERT_TRUE(at.has_value()) << at.error();
        EXPECT_EQ(at->exit_code, 0);
        EXPECT_EQ(at->standard_output.size(), longest + 1);
    }
}

TEST_F(Process, TimeOutEndsTheWholeProcessGroup) {
    auto started = std::chrono::steady_clock::now();
    // The sleeper inherits the output pipe and would hold it open for 30 s, so a runner that ended
    // only the shell and then read to end of file would be late.
    auto result = shell("sleep 30 & echo $!; wait", {.timeout = 300ms});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->succeeded());
    EXPECT_EQ(result->term_signal, SIGTERM);
    // Well short of the grandchild's 30 s: the run did not wait for it.
    EXPECT_LT(elapsed, 20s);
    pid_t grandchild = std::stoi(result->standard_output);
    EXPECT_TRUE(becomes_gone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST_F(Process, TimeOutStopsAChildThatNeverStopsWriting) {
    // yes always has output ready, so the deadline must be checked between reads as well and not
    // only when the pipe falls idle.
    std::size_t received = 0;
    auto result = run_process({.argv = {"yes", "flood"},
                               .timeout = 300ms,
                               .on_stdout = [&](std::string_view chunk) { received += chunk.size(); }});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->timed_out);
    EXPECT_GT(received, 0u);
}

TEST_F(Process, KillsAGroupThatIgnoresTermination) {
    // An ignored signal stays ignored across exec, so neither the shell nor the sleeper reacts to
    // SIGTERM at 200 ms. After the 300 ms grace SIGKILL, which cannot be ignored, ends both.
    auto result = shell("trap '' TERM; sleep 30 & echo $!; while :; do wait; done",
                        {.timeout = 200ms, .kill_grace = 300ms});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->term_signal, SIGKILL);
    EXPECT_TRUE(becomes_gone(std::stoi(result->standard_output)));
}

TEST_F(Process, CancelEndsTheRunAndStreamsOutput) {
    CancelToken cancel;
    std::string streamed;
    auto started = std::chrono::steady_clock::now();
    // Cancelled once the child is known to run, from the output it streamed.
    auto result = run_process({.argv = {"/bin/sh", "-c", "echo started; sleep 30"},
                               .cancel = cancel,
                               .on_stdout = [&](std::string_view chunk) {
                                   streamed.append(chunk);
                                   if (streamed.ends_with("\n")) cancel.cancel();
                               }});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->cancelled);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(streamed, "started\n");
    // With on_stdout set, the output goes to the callback and is not collected in the result as
    // well.
    EXPECT_EQ(result->standard_output, "");
    // Well short of the child's 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(Process, ChildInheritsNoDescriptorOfOurs) {
    // Descriptors this test process left inheritable (from its own launcher) may pass;
    // every descriptor the platform layer opens is close-on-exec.
    std::set<std::string> inheritable = {"0", "1", "2"};
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(entry.path().filename().string());
    }
    // The glob's own directory descriptor is closed again by the time -L looks.
    auto result = run_process({.argv = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do [ -L \"$f\" ] && echo \"${f##*/}\"; done"},
                               .stdin_text = "x"});
    // Only the start is checked: the shell's exit status is that of the loop's last test, which
    // may well be false. With stdin_text given, the descriptors used to feed input are under the
    // check as well.
    ASSERT_TRUE(result.has_value()) << result.error();
    std::istringstream seen(result->standard_output);
    for (std::string fd; seen >> fd;) EXPECT_TRUE(inheritable.contains(fd)) << "descriptor " << fd << " leaked";
}

TEST_F(Process, SpawnDetachedReturnsAtOnce) {
    auto marker = std::filesystem::temp_directory_path() / ("orvel-detached-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    auto go = marker;
    go += ".go";
    std::filesystem::remove(go);
    // The child waits for a file this test makes only after the spawn returned; had the
    // spawn waited for the child, the child would give up and say so.
    const std::string script =
        R"sh(i=0; while [ ! -e "$1" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
[ -e "$1" ] && echo done > "$0" || echo waited > "$0")sh";
    // The two paths after the script become $0, the marker, and $1, the go file. The child tries
    // 3000 times at 0.01 s, so it waits about 30 s before it writes waited.
    auto spawned = spawn_detached({"/bin/sh", "-c", script, marker.string(), go.string()});
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::ofstream{go} << "go\n";
    std::string word;
    // Waits for a word and not just for the file, since the shell creates the marker before echo
    // writes into it.
    EXPECT_TRUE(orvel::testing::wait_until([&] {
        std::ifstream written(marker);
        return static_cast<bool>(written >> word);
    }));
    EXPECT_EQ(word, "done");
    std::filesystem::remove(marker);
    std::filesystem::remove(go);

    auto missing = spawn_detached({"orvel-no-such-opener"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Unable to start orvel-no-such-opener: No such file or directory");
}

// setsid forks only when it already leads a process group, which a background job of a script does
// not, so $! is the sleeper's own pid. Its output goes to /dev/null, so it does not keep the run's
// pipes open either.
TEST_F(Process, OwnedRunBehavesAlikeAndEndsWhatLeftTheSession) {
    // The sleeper leaves the group and the session; the run still takes it along.
    const std::string sleeper = "setsid sleep 100 >/dev/null 2>&1 & echo $!; ";
    struct Case {
        std::string what;
        std::string script;
        std::optional<std::chrono::milliseconds> timeout;
        bool cancel;
        std::optional<int> exit_code;
        std::optional<int> term_signal;
        std::string error_output;
    };
    const Case cases[] = {
        {"exits", sleeper + "cat; echo >&2 oops; exit 3", std::nullopt, false, 3, std::nullopt, "oops\n"},
        {"cancelled", sleeper + "cat; while :; do sleep 0.05; done", std::nullopt, true, std::nullopt, SIGTERM, ""},
        {"timed out", sleeper + "cat; trap '' TERM; while :; do sleep 0.05; done", 300ms, false, std::nullopt,
         SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CancelToken cancel;
        std::string streamed;
        ProcessSpec spec{.argv = {"/bin/sh", "-c", c.script}, .stdin_text = "fed\n", .timeout = c.timeout,
                         .kill_grace = 300ms};
        if (c.cancel) spec.cancel = cancel;
        spec.on_stdout = [&](std::string_view chunk) {
            streamed.append(chunk);
            // The token is cancelled in every case, but only the cancelled case put it into its
            // spec. The echoed input shows first that the sleeper was started and that stdin
            // arrived.
            if (streamed.ends_with("fed\n")) cancel.cancel();
        };
        auto started = std::chrono::steady_clock::now();
        auto result = run_owned_process(spec);
        ASSERT_TRUE(result.has_value()) << result.error();
        // Well short of the sleeper's 100 s: the run did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->cancelled, c.cancel);
        EXPECT_EQ(result->timed_out, c.timeout.has_value());
        EXPECT_EQ(result->term_signal, c.term_signal);
        EXPECT_EQ(result->standard_output, "");
        EXPECT_EQ(result->standard_error, c.error_output);
        auto newline = streamed.find('\n');
        ASSERT_NE(newline, std::string::npos) << streamed;
        EXPECT_EQ(streamed.substr(newline + 1), "fed\n");
        pid_t left = std::stoi(streamed.substr(0, newline));
        EXPECT_TRUE(becomes_gone(left)) << "sleeper " << left << " survived";
    }
    // No run may stay counted once it has returned; all three cases, the killed one included, must
    // bring the count back to 0.
    EXPECT_EQ(live_owned_process_count_for_testing(), 0u);

    for (const auto& [spec, error] : std::vector<std::pair<ProcessSpec, std::string>>{
             {{.argv = {"orvel-no-such-program"}}, "Unable to start orvel-no-such-program: No such file or directory"},
             {{.argv = {"true"}, .working_directory = "/nonexistent/dir"}, "Unable to start true: No such file or directory"},
         }) {
        // The owned child is forked before exec can fail, so the failure has to travel back from
        // it to give the same text as run_process.
        auto refused = run_owned_process(spec);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), error);
    }
}

}  // namespace
}  // namespace orvel::platform
