/*
 * Follows a runtime kind to a command that can run: finding its program, building its arguments,
 * keeping the task text off the command line, and asking the tool whether it is signed in. The
 * fixture turns HOME, PATH and the npm settings to a temporary folder and clears the override
 * variables, so a search starts with nothing to find and each test adds scripts step by step. The
 * probe tests run those scripts as real processes and tell apart signed in, signed out and no
 * answer in time. Grok's model ids are cached outside the fixture, so the test that reads them
 * first stores a known value.
 */
#include "pellion/pellion_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "pellion/pellion_test_files.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempFolder;

using testing::write_script;

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = root.path() / "home";
        fs::create_directories(home);
        env.set("HOME", home.string());
        // This folder is not created, so PATH yields nothing until a test changes it. For the same
        // reason the scripts below call /bin/sleep by its full path.
        env.set("PATH", (root.path() / "empty").string());
        env.set("NPM_CONFIG_PREFIX", (root.path() / "npm").string());
        // npm accepts its prefix variable in lower case too, so an inherited one is removed along
        // with the upper-case value set above.
        env.set("npm_config_prefix", std::nullopt);
        env.set("NVM_BIN", std::nullopt);
        // Each runtime has two override variables, and one left over from the developer's shell
        // would win over the scripts a test writes.
        for (const char* name : {"ORVEL_PELLION_CLAUDE_BIN", "ORVEL_PELLION_CODEX_BIN", "ORVEL_PELLION_GROK_BIN",
                                 "ORVEL_PELLION_HERMES_BIN", "ORVEL_CLAUDE_BIN", "ORVEL_CODEX_BIN", "ORVEL_GROK_BIN",
                                 "ORVEL_HERMES_BIN"})
            env.set(name, std::nullopt);
    }
    TempFolder root;
    ScopedEnvironment env;
    fs::path home;
};

// Places are filled from the weakest to the strongest, and the earlier scripts stay where they
// are. Each new match therefore proves that its place outranks all those filled before it.
TEST_F(DiscoveryTest, OverrideThenHomeThenPathThenNpmPrefix) {
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::claude_code), std::nullopt);

    auto npm = write_script(root.path() / "npm" / "bin" / "claude", "exit 0");
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::claude_code), npm);

    auto on_path = write_script(root.path() / "p1" / "claude", "exit 0");
    // p0 does not exist; a missing folder on PATH is passed over and the search goes on to p1.
    env.set("PATH", (root.path() / "p0").string() + ":" + (root.path() / "p1").string());
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::claude_code), on_path);

    auto local = write_script(home / ".local" / "bin" / "claude", "exit 0");
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::claude_code), local);

    // A folder is no executable: the search goes on.
    env.set("ORVEL_PELLION_CLAUDE_BIN", root.path().string());
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::claude_code), local);
    // The file name differs from claude: an override names the program itself, not a folder to
    // search.
    auto chosen = write_script(root.path() / "elsewhere" / "my-claude", "exit 0");
    env.set("ORVEL_PELLION_CLAUDE_BIN", chosen.string());
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::claude_code), chosen);
}

TEST_F(DiscoveryTest, PathFoldersAreSearchedInOrderAndUnsetPathFallsBack) {
    auto first = write_script(root.path() / "a" / "codex", "exit 0");
    write_script(root.path() / "b" / "codex", "exit 0");
    env.set("PATH", (root.path() / "a").string() + ":" + (root.path() / "b").string());
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::codex), first);
    // Without PATH the scripts in a and b are out of reach, which gives an empty result and no
    // failure. The folder under HOME is still searched, as the last check shows.
    env.set("PATH", std::nullopt);
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::codex), std::nullopt);
    auto user = write_script(home / ".local" / "bin" / "codex", "exit 0");
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::codex), user);
}

TEST_F(DiscoveryTest, GrokAndHermesUseTheirOwnPlaces) {
    // PATH leads nowhere in this test, so both programs can come only from their own folders under
    // HOME.
    auto grok = write_script(home / ".grok" / "bin" / "grok", "exit 0");
    EXPECT_EQ(locate_pellion_runtime_binary(PellionRuntimeKind::grok_cli), grok);
    auto hermes = write_script(home / ".hermes" / "hermes-agent" / "venv" / "bin" / "hermes", "exit 0");
    EXPECT_EQ(locate_pellion_grok_hermes_binary(PellionRuntimeKind::hermes), hermes);
    // The hermes under HOME stays installed, so this result proves that the variable goes first.
    auto chosen = write_script(root.path() / "x" / "h", "exit 0");
    env.set("ORVEL_PELLION_HERMES_BIN", chosen.string());
    EXPECT_EQ(locate_pellion_grok_hermes_binary(PellionRuntimeKind::hermes), chosen);
}

// Both documented variables of a runtime name its program, the Pellion one first; one
// that names nothing this user may run is passed over.
TEST_F(DiscoveryTest, EitherVariableNamesTheProgram) {
    // One row for each runtime, with its own variable ahead of the shared one in rank.
    struct Case {
        PellionRuntimeKind kind;
        const char* pellion_variable;
        const char* shared_variable;
    };
    const Case cases[] = {
        {PellionRuntimeKind::claude_code, "ORVEL_PELLION_CLAUDE_BIN", "ORVEL_CLAUDE_BIN"},
        {PellionRuntimeKind::codex, "ORVEL_PELLION_CODEX_BIN", "ORVEL_CODEX_BIN"},
        {PellionRuntimeKind::grok_cli, "ORVEL_PELLION_GROK_BIN", "ORVEL_GROK_BIN"},
        {PellionRuntimeKind::hermes, "ORVEL_PELLION_HERMES_BIN", "ORVEL_HERMES_BIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shared_variable);
        const auto folder = root.path() / c.shared_variable;
        const auto shared = write_script(folder / "shared", "exit 0");
        const auto own = write_script(folder / "own", "exit 0");
        // Mode 0644 has no execute bit for anyone. Even root may not run such a file, so the check
        // gives the same answer under any user.
        const auto unrunnable = write_script(folder / "unrunnable", "exit 0");
        ::chmod(unrunnable.c_str(), 0644);
        env.set(c.shared_variable, shared.string());
        EXPECT_EQ(locate_pellion_runtime_binary(c.kind), shared);
        // The stronger variable now names a file that cannot be run. The search must move on to
        // the shared variable and not stop with an empty result.
        env.set(c.pellion_variable, unrunnable.string());
        EXPECT_EQ(locate_pellion_runtime_binary(c.kind), shared);
        env.set(c.pellion_variable, own.string());
        EXPECT_EQ(locate_pellion_runtime_binary(c.kind), own);
        // With both variables cleared nothing may be found. That shows the earlier matches came
        // from the variables, and it leaves a clean start for the next row.
        env.set(c.pellion_variable, std::nullopt);
        env.set(c.shared_variable, std::nullopt);
        EXPECT_EQ(locate_pellion_runtime_binary(c.kind), std::nullopt);
    }
}

TEST_F(DiscoveryTest, WrapperCommands) {
    // The upper-case ending checks that a wrapper is recognized whatever the case of its
    // extension.
    auto shim = root.path() / "n" / "codex.CMD";
    write_script(shim, "");
    write_script(root.path() / "n" / "node.exe", "");
    // node.exe is present but the package script is not. Both are needed for the direct start, so
    // the shell is used.
    auto through_shell = new_pellion_cli_command(shim);
    EXPECT_EQ(through_shell.program, "/bin/sh");
    // The shell takes the word after the -c text as $0 and later words as $@. Adding login and
    // status therefore runs codex.CMD login status, and the quotes keep a path or argument with
    // spaces in one piece.
    EXPECT_EQ(through_shell.arguments, (std::vector<std::string>{"-c", "exec \"$0\" \"$@\"", shim.string()}));

    auto script = root.path() / "n" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    write_script(script, "");
    // The same shim gives another command now that the script exists, because the files are looked
    // up at each call. The caller's arguments then follow the script path.
    auto through_node = new_pellion_cli_command(shim);
    EXPECT_EQ(through_node.program, root.path() / "n" / "node.exe");
    EXPECT_EQ(through_node.arguments, std::vector<std::string>{script.string()});

    // A path without a wrapper ending is the program itself, and the arguments start empty.
    auto plain = new_pellion_cli_command("/usr/bin/codex");
    EXPECT_EQ(plain.program, "/usr/bin/codex");
    EXPECT_TRUE(plain.arguments.empty());
}

TEST(PellionLaunchArguments, GrokModelsAndPrompt) {
    // The exact id grok-4.5 keeps its name and gets no turn limit, which makes 9 arguments.
    auto old_model = build_grok_cli_args("grok-4.5", "fix it");
    EXPECT_EQ(old_model, (std::vector<std::string>{"-p", "fix it", "--output-format", "plain", "--permission-mode",
                                                   "bypassPermissions", "--no-subagents", "--model", "grok-4.5"}));
    // Any other spelling here falls back to grok-4.6, even GROK-4.5, as the match is
    // case-sensitive, and the empty id. The limit adds two arguments, so the count is 11.
    for (const char* model : {"grok-4.6", "GROK-4.5", "grok-4.7", ""}) {
        auto arguments = build_grok_cli_args(model, "");
        // A fatal check, since the lines below index up to 10 and would read past the end of a
        // shorter list.
        ASSERT_EQ(arguments.size(), 11u) << model;
        // An empty prompt keeps its place; were it dropped, -p would take the next option as its
        // value.
        EXPECT_EQ(arguments[1], "");
        EXPECT_EQ(arguments[8], "grok-4.6");
        EXPECT_EQ(arguments[9], "--max-turns");
        EXPECT_EQ(arguments[10], "240");
    }
}

TEST(PellionLaunchArguments, ClaudeAndCodexGoldens) {
    using V = std::vector<std::string>;
    struct Case {
        PellionRuntimeKind kind;
        std::string model;
        // The id of an earlier conversation to continue, or empty for a fresh start.
        std::optional<std::string> resume;
        V expected;
    };
    // Known Claude ids are shortened, such as claude-opus-5 to opus, while claude-custom passes
    // unchanged. Resuming replaces the option that keeps a run from being stored: --resume abc
    // stands in place of --no-session-persistence, and Codex gets the resume subcommand in place
    // of --ephemeral. Codex's closing - makes it read the prompt from standard input, so the
    // thread id has to come before it.
    const std::vector<Case> cases = {
        {PellionRuntimeKind::claude_code, "claude-fable-5", std::nullopt,
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--dangerously-skip-permissions", "--model", "fable", "--no-session-persistence"}},
        {PellionRuntimeKind::claude_code, "claude-opus-5", "abc",
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--dangerously-skip-permissions", "--model", "opus", "--resume", "abc"}},
        {PellionRuntimeKind::claude_code, "claude-haiku-4-5", std::nullopt,
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--dangerously-skip-permissions", "--model", "haiku", "--no-session-persistence"}},
        {PellionRuntimeKind::claude_code, "claude-custom", std::nullopt,
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--dangerously-skip-permissions", "--model", "claude-custom", "--no-session-persistence"}},
        {PellionRuntimeKind::codex, "gpt-5.6", std::nullopt,
         {"exec", "--json", "--ephemeral", "--dangerously-bypass-approvals-and-sandbox",
          "--dangerously-bypass-hook-trust", "--skip-git-repo-check", "-m", "gpt-5.6", "-"}},
        {PellionRuntimeKind::codex, "gpt-5.6", "thread-1",
         {"exec", "resume", "--json", "--dangerously-bypass-approvals-and-sandbox",
          "--dangerously-bypass-hook-trust", "--skip-git-repo-check", "-m", "gpt-5.6", "thread-1", "-"}},
        {PellionRuntimeKind::hermes, "", std::nullopt, {"-z", ""}},
    };
    // The program, folder, session and job values are the same for each row, so differences in the
    // arguments come from the kind, model and resume id alone.
    for (const auto& c : cases) {
        auto command = build_pellion_runtime_exec_args("/opt/tool", c.kind, c.model, c.resume, "/work/p", "s-1",
                                                       "/jobs/s-1");
        EXPECT_EQ(command.program, "/opt/tool");
        EXPECT_EQ(command.arguments, c.expected) << c.model;
        EXPECT_EQ(command.working_directory, "/work/p");
        // Compared as an ordered list: a further variable or a changed order fails the test.
        EXPECT_EQ(command.environment, (std::vector<std::pair<std::string, std::string>>{
                                           {"ORVEL_SESSION_ID", "s-1"}, {"ORVEL_JOB_DIR", "/jobs/s-1"}}));
    }
}

// Every user of the computer reads a command line, so no task stands on one: Claude Code
// and Codex read it on standard input, Grok CLI and Hermes from the file their starting
// sentence names, which holds it whole, only this user may read, and goes with the command.
TEST(PellionLaunchArguments, NoTaskStandsOnACommandLine) {
    // The text holds a line break, quotes, a shell substitution and non-ASCII bytes, so any
    // quoting, expansion or re-encoding on its way to the file would show in the comparison below.
    const std::string task = "Rewrite the payroll export for ledger-7f3a9c\nand 'quote' $(id) \xc3\xa9";
    struct Case {
        PellionRuntimeKind kind;
        const char* model;
    };
    const Case cases[] = {{PellionRuntimeKind::claude_code, "claude-fable-5"},
                          {PellionRuntimeKind::codex, "gpt-5.6"},
                          {PellionRuntimeKind::grok_cli, "grok-4.5"},
                          {PellionRuntimeKind::grok_cli, "grok-4.6"},
                          {PellionRuntimeKind::hermes, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(pellion_runtime_kind_id(c.kind)) + " " + c.model);
        const bool on_stdin = pellion_runtime_reads_task_on_stdin(c.kind);
        // This split decides which builder the rest of the loop uses, so it is pinned for each
        // kind.
        EXPECT_EQ(on_stdin, c.kind == PellionRuntimeKind::claude_code || c.kind == PellionRuntimeKind::codex);
        PellionCliCommand command;
        if (on_stdin) {
            command = build_pellion_runtime_exec_args("/opt/tool", c.kind, c.model, std::nullopt, "/w", "s", "/j");
            // The file builder refuses a runtime that reads standard input, so such a task cannot
            // end up in a file by mistake.
            EXPECT_FALSE(build_pellion_file_task_command("/opt/tool", c.kind, c.model, task));
        } else {
            auto built = build_pellion_file_task_command("/opt/tool", c.kind, c.model, task);
            ASSERT_TRUE(built) << built.error();
            command = std::move(*built);
        }
        // Pieces are searched for and not the whole task, because a shortened or quoted copy on
        // the command line would slip past a comparison with the full text.
        for (const auto& argument : command.arguments)
            for (const char* piece : {"ledger-7f3a9c", "payroll", "$(id)"})
                EXPECT_EQ(argument.find(piece), std::string::npos) << argument;
        if (on_stdin) {
            EXPECT_FALSE(command.task_file);
            continue;
        }
        ASSERT_TRUE(command.task_file);
        // The path is taken as a copy, because it is needed after the command that owns the file
        // has been cleared.
        const auto path = command.task_file->path();
        // The starting sentence must be one complete argument; split up, the tool would not get it
        // as its prompt.
        EXPECT_NE(std::find(command.arguments.begin(), command.arguments.end(), command.task_file->prompt()),
                  command.arguments.end());
        EXPECT_NE(command.task_file->prompt().find(path.string()), std::string::npos);
        EXPECT_EQ(testing::read_file(path), task);
        struct stat file {}, folder {};
        ASSERT_EQ(::lstat(path.c_str(), &file), 0);
        // lstat does not follow links, so a link in place of the file or folder would show its own
        // type and mode and fail the checks.
        ASSERT_EQ(::lstat(path.parent_path().c_str(), &folder), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        // The mask also takes in the set-id and sticky bits, so the mode must be exactly 0600. The
        // folder is checked too, since whoever can write to a folder can replace the files in it.
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(file.st_uid, ::geteuid());
        // Copies share the one task file, which is removed with its last holder. The first reset
        // must leave it in place, and the second must take away the folder as well as the file.
        auto copy = command;
        command = {};
        EXPECT_TRUE(std::filesystem::exists(path)) << "a copy of the command still holds it";
        copy = {};
        EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    }
}

TEST_F(DiscoveryTest, MissingCliTexts) {
    // Nothing is installed, so both calls stop at the lookup. The launch error uses the id
    // claude-code, while the readiness message uses the display name Claude Code.
    auto command = build_pellion_runtime_command(PellionRuntimeKind::claude_code, "claude-fable-5", "/", "s", "j");
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), "claude-code CLI is not installed or not on PATH.");
    auto readiness = probe_pellion_runtime_readiness(PellionRuntimeKind::claude_code);
    EXPECT_FALSE(readiness.installed);
    EXPECT_FALSE(readiness.signed_in);
    EXPECT_EQ(readiness.message, "Claude Code is not installed or is not discoverable on this computer.");
}

TEST_F(DiscoveryTest, ReadinessFollowsTheStatusCommandWithinItsBound) {
    // The script writes its arguments to a file next to itself and prints nothing. For Codex the
    // exit status is therefore enough to settle the answer.
    auto codex = write_script(root.path() / "bin" / "codex", "echo \"$@\" > \"$0.args\"; exit ${CODEX_STATUS:-0}");
    env.set("ORVEL_PELLION_CODEX_BIN", codex.string());
    auto ready = probe_pellion_runtime_readiness(PellionRuntimeKind::codex, testing::kPatience);
    EXPECT_TRUE(ready.installed);
    EXPECT_TRUE(ready.signed_in);
    EXPECT_EQ(ready.message, "Codex is installed, signed in, and ready for P.E.L.L.I.O.N.");
    std::ifstream args(codex.string() + ".args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "login status");

    // The script inherits the test's environment, so the same file now exits with 1.
    env.set("CODEX_STATUS", "1");
    auto signed_out = probe_pellion_runtime_readiness(PellionRuntimeKind::codex, testing::kPatience);
    EXPECT_TRUE(signed_out.installed);
    EXPECT_FALSE(signed_out.signed_in);
    EXPECT_EQ(signed_out.message, "Codex is installed but needs an interactive sign-in.");

    // A hung status command (also one whose child keeps the pipes) is given up at the bound.
    auto claude = write_script(root.path() / "bin" / "claude", "/bin/sleep 30 & exec /bin/sleep 30");
    env.set("ORVEL_PELLION_CLAUDE_BIN", claude.string());
    // exec turns the shell into the second sleep, while the first stays a separate process holding
    // the output pipe. Ending only the direct child and then reading to the end of its output
    // would last the full 30 s.
    auto started = std::chrono::steady_clock::now();
    // The bound is 300 ms, while the check below allows 10 s, which leaves room for a slow
    // machine.
    auto hung = probe_pellion_runtime_readiness(PellionRuntimeKind::claude_code, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // far below the 30 s sleep
    EXPECT_TRUE(hung.installed);
    EXPECT_FALSE(hung.signed_in);
    // Given up is not signed out: the user is told it did not answer, not to sign in again.
    EXPECT_FALSE(hung.answered);
    EXPECT_EQ(hung.message, "Claude Code did not answer `claude auth status` in time.");
    EXPECT_TRUE(ready.answered);
    // A non-zero exit is still an answer. Only running into the bound clears this flag.
    EXPECT_TRUE(signed_out.answered);
}

TEST_F(DiscoveryTest, AWrapperWithoutTheNodeLayoutGetsTheCallersArguments) {
    // A "codex.cmd" shim with no package script beside it goes through the shell,
    // and what the caller adds must still reach it.
    auto shim = write_script(root.path() / "bin" / "codex.cmd", "echo \"$@\" > \"$0.args\"; [ \"$*\" = \"login status\" ]");
    env.set("ORVEL_PELLION_CODEX_BIN", shim.string());
    auto ready = probe_pellion_runtime_readiness(PellionRuntimeKind::codex, testing::kPatience);
    EXPECT_TRUE(ready.installed);
    // The script exits with 0 only when its joined arguments are exactly "login status", so being
    // signed in already shows that they came through the shell.
    EXPECT_TRUE(ready.signed_in);
    std::ifstream args(shim.string() + ".args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "login status");
}

TEST(PellionCliProbeAnswers, GrokModelsAndHermesCredentialLines) {
    struct GrokCase {
        const char* output;
        bool signed_in;
        std::vector<std::string> ids;
    };
    // A refusal outweighs the model heading in the same output, and headings match in any case.
    // Ids are read in any case and returned in lower case, here with grok-4.6 first although the
    // text names grok-4.5 before it. Empty or unknown output counts as signed out, and a sign-in
    // without ids is possible.
    const std::vector<GrokCase> grok = {
        {"Available models:\n  grok-4.6 (default)\n", true, {"grok-4.6"}},
        {"You are not authenticated.\nAvailable models: none\n", false, {}},
        {"DEFAULT MODEL: x\n", true, {}},
        {"Logged in with x. Models: grok-4.5, GROK-4.6\n", true, {"grok-4.6", "grok-4.5"}},
        {"", false, {}},
        {"error: network\n", false, {}},
    };
    for (const auto& c : grok) {
        auto answer = read_pellion_grok_models_answer(c.output);
        EXPECT_EQ(answer.signed_in, c.signed_in) << c.output;
        EXPECT_EQ(answer.model_ids, c.ids) << c.output;
    }
    // One usable credential line is enough. It must start with # in the first column and must not
    // report an expired, exhausted or re-auth state, in whatever case. Windows line ends are
    // accepted, which the second check covers.
    EXPECT_FALSE(read_pellion_hermes_auth_answer("# openai: token expired\n"));
    EXPECT_TRUE(read_pellion_hermes_auth_answer("# openai: token expired\r\n# anthropic: ok\r\n"));
    EXPECT_FALSE(read_pellion_hermes_auth_answer("openai: ok\n  # indented: ok\n"));
    EXPECT_FALSE(read_pellion_hermes_auth_answer("# a: Re-Auth needed\n# b: quota EXHAUSTED\n"));
}

TEST_F(DiscoveryTest, GrokAndHermesProbesRunTheirOwnStatusCommands) {
    auto grok = write_script(root.path() / "bin" / "grok",
                             "echo \"$@\" > \"$0.args\"; echo 'Available models:'; echo 'grok-4.6' >&2; exit 3");
    // The script sends the heading to standard output, the id to standard error, and exits with 3.
    // The probe must read both streams and go by the text, not by the exit status.
    env.set("ORVEL_PELLION_GROK_BIN", grok.string());
    // A made-up id is stored first, so the later comparison shows that a probe replaces the list
    // and does not add to it.
    store_cached_grok_model_ids({"stale"});
    auto ready = probe_pellion_runtime_readiness(PellionRuntimeKind::grok_cli);
    EXPECT_TRUE(ready.installed);
    EXPECT_TRUE(ready.signed_in);
    EXPECT_EQ(ready.message, "Grok CLI is installed, signed in, and ready for P.E.L.L.I.O.N.");
    EXPECT_EQ(cached_grok_model_ids(), std::vector<std::string>{"grok-4.6"});
    std::ifstream args(grok.string() + ".args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "models");

    // A hung probe is given up at its bound. Given up is not signed out: it did not answer, and
    // the model ids last read stay. A real "not authenticated" answer still clears them.
    write_script(root.path() / "bin" / "grok", "echo 'grok-4.6'; /bin/sleep 30 & exec /bin/sleep 30");
    auto started = std::chrono::steady_clock::now();
    auto hung = probe_pellion_cli_runtime(PellionRuntimeKind::grok_cli, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // far below the 30 s sleep
    EXPECT_TRUE(hung.installed);
    // The script had already printed a model id before it hung. Output cut off at the bound must
    // not be taken for a sign-in.
    EXPECT_FALSE(hung.signed_in);
    EXPECT_FALSE(hung.answered);
    EXPECT_EQ(hung.message, "Grok CLI did not answer `grok models` in time.");
    EXPECT_EQ(cached_grok_model_ids(), std::vector<std::string>{"grok-4.6"});
    EXPECT_TRUE(ready.answered);
    write_script(root.path() / "bin" / "grok", "echo 'You are not authenticated.'; exit 1");
    // The script was rewritten under the same path, so the override variable still leads to it.
    auto signed_out = probe_pellion_cli_runtime(PellionRuntimeKind::grok_cli, testing::kPatience);
    EXPECT_TRUE(signed_out.answered);
    EXPECT_FALSE(signed_out.signed_in);
    EXPECT_EQ(signed_out.message, "Grok CLI is installed but needs an interactive sign-in.");
    EXPECT_TRUE(cached_grok_model_ids().empty());

    // Hermes: two profile folders (a link does not count) plus the default one.
    fs::create_directories(home / ".hermes" / "profiles" / "work");
    fs::create_directories(home / ".hermes" / "profiles" / "play");
    fs::create_directory_symlink(home / ".hermes" / "profiles" / "work", home / ".hermes" / "profiles" / "alias");
    // The profile folders exist before the program does. They do not make Hermes count as
    // installed, and the message gives no number of profiles.
    EXPECT_EQ(probe_pellion_cli_runtime(PellionRuntimeKind::hermes).message,
              "Hermes is not installed or is not discoverable on this computer.");
    auto hermes = write_script(root.path() / "bin" / "hermes",
                               "[ \"$*\" = 'auth list' ] || exit 9; echo '# openai: ok'; exit ${HERMES_STATUS:-0}");
    env.set("ORVEL_PELLION_HERMES_BIN", hermes.string());
    // The script exits with 9 for any arguments other than auth list, so a sign-in here also
    // proves the command that was run.
    auto signed_in = probe_pellion_cli_runtime(PellionRuntimeKind::hermes, testing::kPatience);
    EXPECT_TRUE(signed_in.signed_in);
    // work, play and the default profile make 3; counting the alias link would give 4.
    EXPECT_EQ(signed_in.message, "Hermes is installed with 3 profiles, signed in, and ready for P.E.L.L.I.O.N.");
    // The script still prints a good credential line but now exits with 1. Unlike with Grok, where
    // the text won over exit status 3, a failing status means signed out for Hermes.
    env.set("HERMES_STATUS", "1");
    auto failed = probe_pellion_runtime_readiness(PellionRuntimeKind::hermes);
    EXPECT_TRUE(failed.installed);
    EXPECT_FALSE(failed.signed_in);
    EXPECT_EQ(failed.message, "Hermes is installed with 3 profiles but needs an interactive sign-in.");
    EXPECT_TRUE(failed.answered);
    write_script(root.path() / "bin" / "hermes", "/bin/sleep 30 & exec /bin/sleep 30");
    // The new script ignores HERMES_STATUS and hangs with a child of its own, as in the Grok case.
    // The profiles are still there, but the timeout message leaves out their number.
    auto hung_hermes = probe_pellion_runtime_readiness(PellionRuntimeKind::hermes, std::chrono::milliseconds(300));
    EXPECT_TRUE(hung_hermes.installed);
    EXPECT_FALSE(hung_hermes.answered);
    EXPECT_EQ(hung_hermes.message, "Hermes did not answer `hermes auth list` in time.");
}

}  // namespace
}  // namespace orvel
