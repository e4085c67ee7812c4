/*
 * Checks the command built for one delegated task: the program and arguments on this computer, the
 * line sent through ssh, the refusals, and the search for a CLI when the caller gives no path. The
 * same build yields an authority record of what the command disables, so later tests check how
 * that is read from arguments and the list of twelve attached to a Teams state. Tests that search
 * set HOME, PATH and the override variables first. The last two tests are a pair: one reruns this
 * binary with a marker variable set, and the other runs only under that marker, because a system
 * call filter cannot be taken off a process again.
 */
#include "teams/team_runtime_command.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstddef>
#include <fstream>

#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "pellion/pellion_discovery.h"
#include "teams/dispatch_authorities.h"
#include "teams/team_task_request_fixture.h"

namespace orvel {
namespace {

// No host means this computer. The remote cases below set no model and count on the sample's being
// m.
TeamTaskExecutionRequest request_for(std::string kind, std::optional<std::string> host = std::nullopt) {
    return testing::sample_team_task_request(std::move(kind), std::move(host));
}

// Makes the folders on the way and sets the mode outright, so the umask has no say in it. These
// files are looked for and never started; their place, name and mode are what count.
std::filesystem::path make_program(const std::filesystem::path& path, bool executable = true) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
}

// The task is never an argument: it is the command's standard input.
TEST(TeamsAdapter, LocalArgvForTheFourKinds) {
    // The umask comes before mktemp, so the task file is readable by its owner alone. The signal
    // trap turns HUP, INT and TERM into an ordinary exit, and the EXIT trap then removes the
    // folder in those cases too.
    const std::string script =
        "umask 077 && d=$(mktemp -d) || exit 1; trap 'rm -rf \"$d\"' EXIT; trap 'exit 129' HUP INT TERM; "
        "cat > \"$d/task.md\" || exit 1; ";
    // Double quotes let the shell fill in $d; in single quotes the CLI would be told to read a
    // path that begins with a literal dollar sign.
    const std::string sentence = "\"" + PellionTaskFile::prompt_for("$d/task.md") + "\"";
    struct Case {
        const char* kind;
        std::string program;
        std::vector<std::string> arguments;
    };
    // Claude Code and Codex read standard input themselves and are started directly. The other two
    // go through sh -c, where the first argument after the script becomes $0, the CLI's path, and
    // the next becomes $1, the model. Neither value is pasted into the script text, so neither
    // needs quoting there.
    const Case cases[] = {
        {"claude-code", "/opt/cli", {"-p", "--output-format", "text", "--permission-mode", "bypassPermissions",
                         "--no-session-persistence", "--model", " m "}},
        {"codex", "/opt/cli", {"exec", "--ephemeral", "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust",
                   "--skip-git-repo-check", "--color", "never", "--model", " m ", "-"}},
        {"grok-cli", "/bin/sh",
         {"-c",
          script + "\"$0\" -p " + sentence +
              " --output-format plain --permission-mode bypassPermissions --no-subagents --model \"$1\" --max-turns 240",
          "/opt/cli", " m "}},
        {"hermes", "/bin/sh", {"-c", script + "\"$0\" -z " + sentence, "/opt/cli", " m "}},
    };
    testing::TempFolder folder;
    for (const auto& c : cases) {
        auto request = request_for(c.kind, "   ");  // a blank host is this computer
        // The blanks around the model reach the arguments unchanged, whereas those around the
        // working directory are trimmed off.
        request.model_id = " m ";
        request.working_directory = "  " + folder.path().string() + " ";
        auto launch = build_team_runtime_command(request, "P q", "/opt/cli");
        // The message is put together only when the check fails, so error() is not asked of a
        // launch that succeeded.
        ASSERT_TRUE(launch) << c.kind << ": " << launch.error();
        EXPECT_EQ(launch->command.program, c.program);
        EXPECT_EQ(launch->command.arguments, c.arguments) << c.kind;
        EXPECT_EQ(launch->command.standard_input, "P q") << c.kind;
        EXPECT_EQ(launch->command.working_directory, folder.path()) << c.kind;
        EXPECT_FALSE(launch->authority.remote);
    }
    auto no_folder = build_team_runtime_command(request_for("codex"), "P", "/opt/cli");
    ASSERT_TRUE(no_folder);
    EXPECT_TRUE(no_folder->command.working_directory.empty());
}

// Two shells read the line: ssh joins its arguments with blanks for the remote login shell, and
// bash -lc then parses what that shell hands on. The folder and model are quoted for the inner
// shell, and the finished line once more for the outer one.
TEST(TeamsAdapter, RemoteArgvQuotesTheLineTwice) {
    const std::string tail_claude = " --output-format text --permission-mode bypassPermissions --no-session-persistence --model 'm'";
    const std::string script =
        "umask 077 && d=$(mktemp -d) || exit 1; trap 'rm -rf \"$d\"' EXIT; trap 'exit 129' HUP INT TERM; "
        "cat > \"$d/task.md\" || exit 1; ";
    const std::string sentence = "\"" + PellionTaskFile::prompt_for("$d/task.md") + "\"";
    struct Case {
        const char* kind;
        const char* folder;
        std::string line;
    };
    // An empty folder and a bare $HOME both give an unquoted cd $HOME, which the remote shell
    // expands; $HOME/x is quoted like other paths and taken literally. Claude Code and Codex
    // replace the shell through exec. The other two run under it, because it has to live on to
    // remove the task folder. For hermes the remote shell prefers tarsk and exits with 127, the
    // status for a command not found, when neither name exists.
    const Case cases[] = {
        {"claude-code", "", "cd $HOME && exec claude -p" + tail_claude},
        {"codex", "$HOME",
         "cd $HOME && exec codex exec --ephemeral --dangerously-bypass-approvals-and-sandbox "
         "--dangerously-bypass-hook-trust --skip-git-repo-check --color never --model 'm' -"},
        {"grok-cli", "$HOME/x",
         "cd '$HOME/x' && " + script + "grok -p " + sentence +
             " --output-format plain --permission-mode bypassPermissions --no-subagents --model 'm' --max-turns 240"},
        {"hermes", "/srv/o'k",
         "cd '/srv/o'\\''k' && " + script + "if command -v tarsk >/dev/null 2>&1; then tarsk -z " + sentence +
             "; elif command -v hermes >/dev/null 2>&1; then hermes -z " + sentence + "; else exit 127; fi"},
    };
    for (const auto& c : cases) {
        auto request = request_for(c.kind, "user@build-box.lan:22");
        request.working_directory = c.folder;
        // A program path is for this computer only.
        auto launch = build_team_runtime_command(request, "it's", "/opt/cli");
        ASSERT_TRUE(launch) << c.kind << ": " << launch.error();
        std::string quoted = "'";
        // Inside single quotes a quote is written by closing, adding an escaped quote and opening
        // again, so 'm' in the line becomes '\''m'\'' in the argument.
        for (char ch : c.line) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        quoted += "'";
        EXPECT_EQ(launch->command.argv(),
                  (std::vector<std::string>{"ssh", "user@build-box.lan:22", "bash", "-lc", quoted}))
            << c.kind;
        // ssh carries it to the remote command's standard input.
        EXPECT_EQ(launch->command.standard_input, "it's") << c.kind;
        // The folder is on the other machine and already stands in the line as cd; set here, it
        // would be taken for one on this computer.
        EXPECT_TRUE(launch->command.working_directory.empty());
        EXPECT_TRUE(launch->authority.remote);
    }
    // The same quoting written out by hand, so that the loop above is not the only witness for it.
    // No program path is given, and a remote command needs none.
    auto claude = build_team_runtime_command(request_for("claude-code", "box"), "it's");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->command.arguments.back(),
              R"('cd $HOME && exec claude -p --output-format text --permission-mode bypassPermissions --no-session-persistence --model '\''m'\''')");
}

TEST(TeamsAdapter, RefusalsCarryTheirTexts) {
    const std::string adapter =
        "Teams does not have a proven execution adapter for this runtime. Choose a ready Claude Code, Codex, Grok CLI, "
        "or Hermes seat and try again.";
    const std::string model =
        "The selected Teams seat has no valid model. Choose a model for the seat, then retry; ORVEL will not silently "
        "substitute one.";
    const std::string host = "The selected runtime host is not a valid SSH target. Fix the machine SSH host and try again.";
    struct Case {
        std::string kind;
        std::string model;
        std::optional<std::string> host;
        // Empty when the build must succeed.
        std::optional<std::string> error;
    };
    // The kind must match exactly, case and blanks included. The model is measured after trimming:
    // two blanks, 160 letters and a newline pass, 161 letters do not. The host is not trimmed but
    // refused for an outer blank. A leading hyphen is refused, also right after the last @,
    // because ssh would read such a target as an option; a hyphen at the end is fine. The longest
    // host is 240 characters, and other bytes, such as a semicolon or a non-ASCII letter, are
    // refused.
    const Case cases[] = {
        {"Codex", "m", std::nullopt, adapter},
        {" codex", "m", std::nullopt, adapter},
        {"openai", "m", std::nullopt, adapter},
        {"codex", std::string(160, 'm'), std::nullopt, std::nullopt},
        {"codex", "  " + std::string(160, 'm') + "\n", std::nullopt, std::nullopt},
        {"codex", std::string(161, 'm'), std::nullopt, model},
        {"codex", " \t ", std::nullopt, model},
        {"codex", "m", " host", host},
        {"codex", "m", "host ", host},
        {"codex", "m", "-Jhost", host},
        {"codex", "m", "-oProxyCommand=x", host},
        {"codex", "m", "u@-x", host},
        {"codex", "m", "u@v@-x", host},
        {"codex", "m", "u@x-", std::nullopt},
        {"codex", "m", "bo x", host},
        {"codex", "m", "b\xc3\xa4x", host},
        {"codex", "m", "box;id", host},
        {"codex", "m", std::string(240, 'h'), std::nullopt},
        {"codex", "m", std::string(241, 'h'), host},
        {"codex", "m", "Build_Box.lan", std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = request_for(c.kind, c.host);
        request.model_id = c.model;
        auto launch = build_team_runtime_command(request, "P", "/opt/cli");
        if (c.error) {
            ASSERT_FALSE(launch) << c.kind << " " << c.model << " " << c.host.value_or("-");
            EXPECT_EQ(launch.error(), *c.error);
        } else {
            EXPECT_TRUE(launch) << c.kind << " " << c.host.value_or("-") << ": " << launch.error();
        }
    }
}

TEST(TeamsAdapter, ProgramSearchTakesOnlyRunnableFiles) {
    testing::TempFolder root;
    const auto home = root.path() / "home";
    const auto first = root.path() / "first";
    const auto second = root.path() / "second";
    std::filesystem::create_directories(home);
    testing::ScopedEnvironment environment;
    environment.set("HOME", home.string());
    // The leading colon makes an empty first entry, which the search has to get past.
    environment.set("PATH", ":" + first.string() + ":" + second.string());
    // Cleared so that settings of the computer running the test cannot lead the search to a CLI
    // installed there.
    for (const char* name : {"ORVEL_CLAUDE_BIN", "ORVEL_CODEX_BIN", "ORVEL_GROK_BIN", "ORVEL_HERMES_BIN",
                             "ORVEL_PELLION_CLAUDE_BIN", "ORVEL_PELLION_CODEX_BIN", "ORVEL_PELLION_GROK_BIN",
                             "ORVEL_PELLION_HERMES_BIN", "NVM_BIN", "npm_config_prefix"})
        environment.set(name, std::nullopt);
    environment.set("NPM_CONFIG_PREFIX", (root.path() / "npm").string());
    // Gives the path the search settled on, or the refusal. Passing no program is what makes the
    // build search.
    const auto program = [](const std::string& kind) -> Result<std::string> {
        auto request = request_for(kind);
        request.runtime_label = "Codex";
        // When the shell is the program, its arguments are -c, the script and the CLI's path, so
        // the path is at index 2.
        auto launch = TRY(build_team_runtime_command(request, "P"));
        // Grok CLI and Hermes start under the shell that writes their task file.
        if (launch.command.program == "/bin/sh") return launch.command.arguments.at(2);
        return launch.command.program;
    };

    EXPECT_EQ(program("codex").error(),
              "Codex is not on this computer's runtime PATH. Install or expose the CLI, run `codex login status`, then "
              "try again.");
    make_program(second / "codex.cmd");
    const auto codex = make_program(first / "codex");
    EXPECT_EQ(program("codex"), codex.string());  // folders before names
    // An override that does not name a runnable file is passed over and not refused, and the
    // search goes on to PATH.
    environment.set("ORVEL_CODEX_BIN", (root.path() / "missing").string());
    EXPECT_EQ(program("codex"), codex.string());
    environment.set("ORVEL_CODEX_BIN", root.path().string());  // a folder does not count
    EXPECT_EQ(program("codex"), codex.string());
    const auto chosen = make_program(root.path() / "chosen-codex");
    environment.set("ORVEL_CODEX_BIN", chosen.string());
    EXPECT_EQ(program("codex"), chosen.string());

    // A file that cannot be run would only fail at the start.
    make_program(first / "claude", false);
    // The earlier folder holds a claude with mode 0644, so the later, runnable one is taken.
    const auto claude = make_program(second / "claude");
    EXPECT_EQ(program("claude-code"), claude.string());

    // Grok's own folder under HOME comes before PATH: the copy in the first PATH folder is not
    // chosen.
    const auto grok = make_program(home / ".grok" / "bin" / "grok");
    make_program(first / "grok");
    EXPECT_EQ(program("grok-cli"), grok.string());

    make_program(home / ".local" / "bin" / "hermes");
    // With both names in one folder, tarsk is taken before hermes.
    const auto tarsk = make_program(home / ".local" / "bin" / "tarsk");
    EXPECT_EQ(program("hermes"), tarsk.string());
    // Without the folder under HOME the search falls through to PATH, where the same order of
    // names holds for the .exe forms.
    std::filesystem::remove_all(home / ".local");
    make_program(second / "hermes.exe");
    const auto tarsk_exe = make_program(second / "tarsk.exe");
    EXPECT_EQ(program("hermes"), tarsk_exe.string());
    // The order of folders outweighs the order of names: hermes in the first folder beats
    // tarsk.exe in the second.
    const auto earlier = make_program(first / "hermes");
    EXPECT_EQ(program("hermes"), earlier.string());

    // The override still names a runnable Codex, so the folder is the only thing left to refuse.
    auto request = request_for("codex");
    request.working_directory = (root.path() / "nowhere").string();
    EXPECT_EQ(build_team_runtime_command(request, "P").error(),
              "The task working directory does not exist. Choose an existing project folder and try again.");
    // The request still names the absent folder, yet the CLI is what gets refused: the program is
    // looked for before the folder is checked.
    environment.set("PATH", std::nullopt);
    environment.set("ORVEL_CODEX_BIN", std::nullopt);
    EXPECT_EQ(build_team_runtime_command(request, "P").error(),
              "Codex is not on this computer's runtime PATH. Install or expose the CLI, run `codex login status`, then "
              "try again.");
}

TEST(TeamsAdapter, StatusCommandsAndStartFailure) {
    EXPECT_EQ(runtime_auth_status_command("claude-code"), "claude auth status");
    EXPECT_EQ(runtime_auth_status_command("grok-cli"), "grok models");
    // A kind that is not recognised gets the Hermes command.
    EXPECT_EQ(runtime_auth_status_command("x"), "hermes auth list");
    EXPECT_EQ(format_runtime_start_failure("codex", "Codex", "No such file or directory"),
              "Codex could not start (No such file or directory). Verify the CLI with `codex login status` and try again.");
}

TEST(TeamsAuthorities, ReadFromTheArgumentsOnly) {
    struct Case {
        std::vector<std::string> arguments;
        TeamDispatchAuthority expected;
    };
    // The mode counts only as the value of its option, joined by an equals sign or following it as
    // in the commands above; the bare word bypassPermissions means nothing. Skipping permissions
    // sets two flags together, and bypassing hook trust sets the last flag alone.
    const Case cases[] = {
        {{"--permission-mode", "default"}, {"k", false, false, false, false}},
        {{"bypassPermissions"}, {"k", false, false, false, false}},
        {{"--permission-mode=bypassPermissions"}, {"k", false, true, true, false}},
        {{"--dangerously-skip-permissions"}, {"k", false, true, true, false}},
        {{"--dangerously-bypass-hook-trust"}, {"k", false, false, false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_dispatch_authority("k", false, c.arguments), c.expected);
    // The program is not among the arguments, whatever its path holds.
    auto launch = build_team_runtime_command(request_for("hermes"), "P", "/opt/--dangerously-skip-permissions");
    ASSERT_TRUE(launch);
    // Hermes starts under the shell, so this path does travel in the command's argument list as
    // $0. The authority must come out the same as if it did not.
    EXPECT_FALSE(launch->authority.approvals_disabled);
}

TEST(TeamsAuthorities, TwelveEntriesWithoutSearchingAnything) {
    // Four kinds, each here and on a remote host, make eight; the four pellion kinds exist only
    // for this computer and bring the list to twelve.
    const std::vector<TeamDispatchAuthority> expected = {
        {"claude-code", false, true, true, false},        {"claude-code", true, true, true, false},
        {"codex", false, true, true, true},               {"codex", true, true, true, true},
        {"grok-cli", false, true, true, false},           {"grok-cli", true, true, true, false},
        {"hermes", false, false, false, false},           {"hermes", true, false, false, false},
        {"pellion:claude-code", false, true, true, false}, {"pellion:codex", false, true, true, true},
        {"pellion:grok-cli", false, true, true, false},   {"pellion:hermes", false, false, false, false},
    };
    TeamsState state;
    // An entry already in the state is dropped, not added to: the list is made afresh, so a saved
    // document cannot claim its own authorities.
    state.dispatch_authorities.push_back({"forged", true, true, true, true});
    EXPECT_EQ(attach_dispatch_authorities(state).dispatch_authorities, expected);
    testing::ScopedEnvironment environment;
    environment.set("PATH", "");
    environment.set("HOME", std::nullopt);
    environment.set("ORVEL_CODEX_BIN", "/nonexistent");
    EXPECT_EQ(attach_dispatch_authorities(state).dispatch_authorities, expected);
}

// Compared as a whole, so the order of the entries counts as well as their flags.
const std::vector<TeamDispatchAuthority> kTwelveAuthorities = {
    {"claude-code", false, true, true, false},        {"claude-code", true, true, true, false},
    {"codex", false, true, true, true},               {"codex", true, true, true, true},
    {"grok-cli", false, true, true, false},           {"grok-cli", true, true, true, false},
    {"hermes", false, false, false, false},           {"hermes", true, false, false, false},
    {"pellion:claude-code", false, true, true, false}, {"pellion:codex", false, true, true, true},
    {"pellion:grok-cli", false, true, true, false},   {"pellion:hermes", false, false, false, false},
};

// Names the variable that marks the child process; that it is set is enough, whatever its value.
constexpr const char* kPathCallsTrapped = "ORVEL_TEST_PATH_CALLS_TRAPPED";
// Written from a signal handler, which allows only a type like this one for a plain variable.
volatile sig_atomic_t path_calls = 0;

// From here on every system call that names a path is skipped and counted; the
// process is a child of its own (below), so nothing else depends on its files.
bool trap_path_calls() {
    // The handler has to be in place before the filter, since an unhandled SIGSYS ends the
    // process.
    struct sigaction counting {};
    counting.sa_handler = [](int) { path_calls = path_calls + 1; };
    if (::sigaction(SIGSYS, &counting, nullptr) != 0) return false;
    // System call numbers mean something only for their own architecture, so that is compared
    // first. In a BPF jump the last two numbers say how many instructions to skip on a match and
    // otherwise: here a match skips the return that lets the call through.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // Two instructions for each call: a match falls into the trap, anything else skips it and
    // meets the next comparison. With thirteen calls the filter has 4 + 26 + 1 = 31 instructions.
    for (const long call : {SYS_open, SYS_openat, SYS_openat2, SYS_stat, SYS_lstat, SYS_newfstatat, SYS_statx,
                            SYS_access, SYS_faccessat, SYS_faccessat2, SYS_readlink, SYS_readlinkat, SYS_execve}) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Holds only a pointer into the vector, which therefore has to live until prctl has returned.
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // The order is needed: without the no-new-privileges flag an unprivileged process may not
    // install a filter.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(TeamsAuthoritiesTrapped, NoPathIsLookedAt) {
    // In an ordinary run this must not go on, as the filter would stay in force for the tests that
    // follow in the same process.
    if (!std::getenv(kPathCallsTrapped)) GTEST_SKIP() << "runs in a child of its own";
    TeamsState state;
    // The C library's first use of its text tables may load them; that is not a search.
    ASSERT_EQ(attach_dispatch_authorities(state).dispatch_authorities, kTwelveAuthorities);
    ::setenv("PATH", "", 1);
    ::unsetenv("HOME");
    ::setenv("ORVEL_CODEX_BIN", "/nonexistent", 1);
    // The first use and the changes to the environment are done by now, so only the two lists made
    // below can add to the count.
    ASSERT_TRUE(trap_path_calls());
    const auto empty_path = attach_dispatch_authorities(state).dispatch_authorities;
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    const auto usual_path = attach_dispatch_authorities(state).dispatch_authorities;
    // Taken before the search below, which raises the counter on purpose.
    const int counted = path_calls;
    EXPECT_EQ(counted, 0);
    // The trap is live: a search of this computer's PATH is counted.
    auto searched = build_team_runtime_command(request_for("codex"), "P");
    // The calls that would find a program are skipped, so the search ends in a refusal even where
    // Codex is installed.
    EXPECT_FALSE(searched);
    EXPECT_GT(path_calls, counted);
    EXPECT_EQ(empty_path, kTwelveAuthorities);
    EXPECT_EQ(usual_path, kTwelveAuthorities);
}

TEST(TeamsAuthorities, NoPathIsLookedAtForThem) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the system call filter is written for x86-64";
#endif
    // The child carries the marker; without this line, a child running this test would start a
    // further child.
    if (std::getenv(kPathCallsTrapped)) GTEST_SKIP();
    // The leak checker reads /proc at exit, which the trap would refuse for ever.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and joined with a colon: a=1 becomes a=1:detect_leaks=0.
    const std::string options = (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
    EXPECT_TRUE(testing::rerun_self({.filter = "TeamsAuthoritiesTrapped.*",
                                     .marker = kPathCallsTrapped,
                                     .isolate_network = false,
                                     .environment = {{"ASAN_OPTIONS", options}}}));
}

}  // namespace
}  // namespace orvel
