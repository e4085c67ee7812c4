/*
 * Follows a remote computer's readiness report from the typed host name, through the ssh call and
 * its answer lines, to the rows and JSON a screen shows. The plain tests cover the text steps; the
 * fixtures put a fake ssh first on PATH, which runs the check on this computer or fails as told.
 * Counting the calls to it shows when an answer was cached, shared or asked for again. Answers are
 * kept per host beyond a single test, so hosts whose cached answer matters carry the temp folder's
 * name to stay distinct.
 */
#include "pellion/pellion_remote_hosts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/shell_single_quote.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_host_views.h"
#include "pellion/pellion_test_files.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TempFolder;

using testing::write_script;

TEST(PellionRemoteHosts, HostValidation) {
    // Outer spaces and both leading ssh words are dropped, so a pasted command line still yields
    // the host. value_or turns a refusal into a plain mismatch.
    EXPECT_EQ(validate_pellion_ssh_host("  ssh ssh user@box  ").value_or(""), "user@box");
    struct Case {
        const char* host;
        const char* error;
    };
    // The host becomes an argument of ssh, where a leading dash would be read as an option. Inner
    // spaces and control characters are refused too, which is why a port has to come from the SSH
    // configuration.
    for (const auto& c : std::vector<Case>{
             {"   ", "Choose a computer before opening the project."},
             {"-oProxyCommand=x", "The computer address cannot begin with an SSH option."},
             {"box -p 22", "Use one SSH host or user@host value. Keep ports and options in your SSH configuration."},
             {"box\x01", "Use one SSH host or user@host value. Keep ports and options in your SSH configuration."}}) {
        auto validated = validate_pellion_ssh_host(c.host);
        ASSERT_FALSE(validated) << c.host;
        EXPECT_EQ(validated.error(), c.error);
    }
    EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
}

TEST(PellionRemoteHosts, SshFailureLinesReadAsSentences) {
    struct Case {
        std::string_view standard_error, detail;
    };
    // Lines are trimmed, blank ones dropped, and a full stop is added only where a line lacks
    // closing punctuation: "Stop!" and "Waiting…" stay as they are, while "timed out" becomes
    // "timed out."
    constexpr Case cases[] = {
        {"Connection timed out during banner exchange\nConnection to 127.0.0.1 port 22 timed out",
         "Connection timed out during banner exchange. Connection to 127.0.0.1 port 22 timed out."},
        {"Permission denied (publickey).", "Permission denied (publickey)."},
        {"kex_exchange_identification: read: Connection reset by peer\r\n\r\n  Connection reset by 127.0.0.1 port 22\r\n",
         "kex_exchange_identification: read: Connection reset by peer. Connection reset by 127.0.0.1 port 22."},
        {"Are you sure?\nStop!\nWaiting…", "Are you sure? Stop! Waiting…"},
        {" \n\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(join_ssh_failure_lines(c.standard_error), c.detail) << c.standard_error;

    // The unreachable answer reads them so.
    ScopedEnvironment env;
    TempFolder root;
    // ssh uses exit status 255 for its own failures, and the text on standard error is what the
    // report passes on.
    write_script(root.path() / "ssh",
                 "printf 'Connection timed out during banner exchange\\r\\nConnection to 127.0.0.1 port 22 timed "
                 "out\\r\\n' >&2; exit 255");
    env.set("PATH", root.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(check_pellion_remote_host("m", "Box", "banner-" + root.path().filename().string(), true).detail,
              "Connection timed out during banner exchange. Connection to 127.0.0.1 port 22 timed out.");
}

TEST(PellionRemoteHosts, AnswerLines) {
    // The fields are runtime, installed, signed in and profile count. Of these seven lines four
    // are kept: "Claude" fails on its capital letter, "other" is not a known runtime and
    // "grok|yes" has too few fields. The second codex line survives here and is settled when the
    // rows are collected.
    auto checks = parse_remote_runtime_checks(
        "codex|yes|yes|0\nclaude|no|yes|0\nhermes|yes|no|+2\nClaude|yes|yes|0\nother|yes|yes|0\ngrok|yes\ncodex|no|no|0",
        "h");
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0].detail, "Codex is installed and signed in on h.");
    EXPECT_FALSE(checks[1].installed);
    // The line says signed in, but that counts for nothing while the runtime is not installed.
    EXPECT_FALSE(checks[1].signed_in);
    EXPECT_EQ(checks[2].detail, "Hermes is installed on h with 2 profiles but needs an interactive sign-in there.");
    // A profile count that is missing or not a number costs only the profile phrase, not the line.
    EXPECT_EQ(parse_remote_runtime_checks("hermes|yes|no|x", "h")[0].detail,
              "Hermes is installed on h but needs an interactive sign-in there.");
    EXPECT_EQ(parse_remote_runtime_checks("hermes|yes|no", "h")[0].detail,
              "Hermes is installed on h but needs an interactive sign-in there.");

    // Collecting gives four rows in a fixed order, whatever the order of the lines. Grok's only
    // line was dropped by the parser, so its row reads as not installed.
    auto connections = collect_runtime_connection_checks(checks, "h");
    ASSERT_EQ(connections.size(), 4u);
    EXPECT_EQ(connections[1].detail, "Codex is installed and signed in on h.");  // the first codex line wins
    EXPECT_EQ(connections[1].state, PellionReadinessState::ready);
    EXPECT_EQ(connections[2].detail, "Grok CLI is not installed on h.");
    EXPECT_EQ(connections[3].state, PellionReadinessState::sign_in_required);
}

// The row the page shows per runtime: what to click, what to run where, and the
// prompt an agent gets to check it.
TEST(PellionRemoteHosts, ConnectionRowsSayHowToSignInHereOrOverSsh) {
    // The Grok model list is shared state. It is emptied here so that the built-in names are
    // expected below, and again further down so that later tests do not see this test's list.
    store_cached_grok_model_ids({});
    struct Case {
        PellionRuntimeKind kind;
        bool installed, signed_in;
        std::optional<std::string> host;
        std::string connect, terminal, verify;
        std::vector<std::string> models;
    };
    // A host puts ssh in front of both commands. Only the sign-in command gets -t, because it is
    // interactive and needs a terminal. Grok changes from --oauth to --device-auth when the
    // computer is remote, while Codex uses the device form even here. Among these rows only the
    // signed-in Grok lists models.
    const Case cases[] = {
        {PellionRuntimeKind::claude_code, false, false, std::nullopt, "Install Claude Code first", "claude auth login",
         "claude auth status", {}},
        {PellionRuntimeKind::codex, true, false, std::nullopt, "Sign in to Codex", "codex login --device-auth",
         "codex login status", {}},
        {PellionRuntimeKind::grok_cli, true, true, std::nullopt, "Sign in to Grok CLI", "grok login --oauth",
         "grok models", {"grok-4.6", "grok-4.5"}},
        {PellionRuntimeKind::grok_cli, true, false, std::string("dev@box"), "Sign in to Grok CLI",
         "ssh dev@box -t grok login --device-auth", "ssh dev@box grok models", {}},
        {PellionRuntimeKind::hermes, true, true, std::string("box"), "Sign in to Hermes", "ssh box -t hermes setup",
         "ssh box hermes auth list", {}},
    };
    for (const auto& c : cases) {
        const auto row = describe_pellion_runtime_connection(c.kind, c.installed, c.signed_in, "detail", c.host);
        EXPECT_EQ(row.connect_label, c.connect);
        EXPECT_EQ(row.terminal_command, c.terminal);
        EXPECT_EQ(row.verify_command, c.verify);
        EXPECT_EQ(row.available_model_ids, c.models) << c.terminal;
    }
    // The prompt opens with the install step only when the runtime is missing; the Codex prompt
    // below, for an installed one, goes straight to signing in.
    EXPECT_EQ(describe_pellion_runtime_connection(PellionRuntimeKind::claude_code, false, false, "", std::nullopt)
                  .agent_prompt,
              "Check Claude Code in ORVEL OS on this computer. Install the official runtime CLI first and confirm its "
              "executable is on PATH. Run `claude auth login`, complete interactive authentication without exposing "
              "or copying any token, then run `claude auth status`. Report only what the verification command "
              "proves.");
    EXPECT_EQ(describe_pellion_runtime_connection(PellionRuntimeKind::codex, true, false, "", std::string("box"))
                  .agent_prompt,
              "Check Codex in ORVEL OS on the computer at box. Run `ssh box -t codex login --device-auth`, complete "
              "interactive authentication without exposing or copying any token, then run `ssh box codex login "
              "status`. Report only what the verification command proves.");
    // A signed-in Grok lists the models its last probe saw.
    store_cached_grok_model_ids({"grok-4.6"});
    EXPECT_EQ(describe_pellion_runtime_connection(PellionRuntimeKind::grok_cli, true, true, "", std::nullopt)
                  .available_model_ids,
              (std::vector<std::string>{"grok-4.6"}));
    store_cached_grok_model_ids({});

    // An empty string means ready, so callers can test for text alone.
    EXPECT_EQ(describe_pellion_runtime_readiness_error(PellionRuntimeKind::codex, true, true), "");
    // Installation is judged before sign-in: with both false the text asks for the install and
    // does not mention signing in.
    EXPECT_EQ(describe_pellion_runtime_readiness_error(PellionRuntimeKind::grok_cli, false, false),
              "native_runtime_user_error:Grok CLI is not installed or not on PATH. Install the official CLI, then run "
              "`grok models` to verify it.");
    EXPECT_EQ(describe_pellion_runtime_readiness_error(PellionRuntimeKind::grok_cli, true, false),
              "native_runtime_user_error:Grok CLI is installed but not signed in. Run `grok login --oauth`, then "
              "verify with `grok models`.");
    // The last argument says whether the status command answered in time. Silence does not prove
    // that the user is signed out, so the advice is to run the command and look, not to sign in.
    EXPECT_EQ(describe_pellion_runtime_readiness_error(PellionRuntimeKind::claude_code, true, false, false),
              "native_runtime_user_error:Claude Code did not answer `claude auth status` in time. Run it in a "
              "terminal to see why, then try again.");
}

// Each test has its own folder: bin holds the fake ssh, home the login file, remote the fake CLIs,
// and calls gains one line per ssh run. A test changes how the host behaves by writing bin/ssh
// again.
class RemoteCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A stand-in ssh that runs the remote command here, with fake CLIs on its PATH.
        write_script(root.path() / "bin" / "ssh", "echo x >> '" + (root.path() / "calls").string() +
                                                      "'\nfor last; do :; done\nHOME='" +
                                                      (root.path() / "home").string() +
                                                      "' exec /bin/sh -c \"$last\"");
        // The login shell the check asks for reads this.
        fs::create_directories(root.path() / "home");
        // The remote folder is put on PATH only by this file and not by the fixture's own PATH, so
        // finding the fake CLIs depends on the check using a login shell.
        std::ofstream(root.path() / "home" / ".bash_profile")
            << "export PATH='" << (root.path() / "remote").string() << "':/usr/bin:/bin\n";
        // The exit status stands for the answer to the sign-in question: codex succeeds and is
        // ready, while claude is found but fails and so needs a sign-in.
        write_script(root.path() / "remote" / "codex", "exit 0");
        write_script(root.path() / "remote" / "claude", "exit 1");
        env.set("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");
    }
    // Before the first ssh run the file does not exist; the read then fails at once and the count
    // is 0.
    std::size_t calls() {
        std::ifstream file(root.path() / "calls");
        std::string line;
        std::size_t count = 0;
        while (std::getline(file, line)) ++count;
        return count;
    }
    // Declared before env, so it is destroyed after it: the folder outlives the environment that
    // names it.
    TempFolder root;
    ScopedEnvironment env;
};

TEST_F(RemoteCheckTest, ReportsAndCachesPerHost) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
    std::string host = "remote-" + root.path().filename().string();
    auto report = check_pellion_remote_host("m1", "Box", "  ssh " + host + " ", false);
    EXPECT_TRUE(report.reachable) << report.detail;
    EXPECT_EQ(report.detail, "Reached " + host + " over SSH.");
    EXPECT_EQ(report.ssh_host, host);
    ASSERT_EQ(report.connections.size(), 4u);
    EXPECT_EQ(report.connections[0].detail, "Claude Code is installed on " + host +
                                                " but needs an interactive sign-in there.");
    EXPECT_EQ(report.connections[1].state, PellionReadinessState::ready);
    EXPECT_EQ(report.connections[2].detail, "Grok CLI is not installed on " + host + ".");
    EXPECT_EQ(calls(), 1u);

    // The plain name finds the answer stored for the padded "ssh" spelling, so the cache goes by
    // the validated host. Passing true skips the cached answer and adds a call.
    check_pellion_remote_host("m1", "Box", host, false);
    EXPECT_EQ(calls(), 1u);
    check_pellion_remote_host("m1", "Box", host, true);
    EXPECT_EQ(calls(), 2u);
}

// Once the minute has passed, a screen is answered at once with the last answer and its
// time while the host is asked again behind it; the fresh answer then replaces it.
TEST_F(RemoteCheckTest, AnAnswerPastTheMinuteIsShownWithItsTimeWhileTheHostIsAskedAgain) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
    const std::string host = "again-" + root.path().filename().string();
    ASSERT_TRUE(check_pellion_remote_host("m1", "Box", host, false).reachable);
    ASSERT_EQ(calls(), 1u);
    // Inside the minute the answer counts as current, so it carries no time and the JSON leaves
    // the field out.
    const auto fresh = pellion_remote_host_without_waiting("m1", "Box", host);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->checked_at);
    EXPECT_FALSE(fresh->checking_again);
    EXPECT_EQ(write_pellion_runtime_host(*fresh).find("checkedAt"), std::string::npos);

    // Moves the stored answers back to just past the minute, so the test need not sleep through
    // it.
    age_pellion_remote_host_answers_for_testing(std::chrono::seconds(61));
    // The host now answers slowly: the stale answer must not wait for it.
    write_script(root.path() / "bin" / "ssh", "echo x >> '" + (root.path() / "calls").string() +
                                                  "'\n/bin/sleep 1\nfor last; do :; done\nHOME='" +
                                                  (root.path() / "home").string() + "' exec /bin/sh -c \"$last\"");
    const auto asked = std::chrono::steady_clock::now();
    const auto stale = pellion_remote_host_without_waiting("m1", "Box", host);
    // The script now sleeps a full second, so a return within half of one cannot have waited for
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->reachable);
    EXPECT_EQ(stale->connections.size(), 4u);
    EXPECT_TRUE(stale->checking_again);
    ASSERT_TRUE(stale->checked_at);
    // The time itself varies from run to run, so only its shape is checked: 20 characters ending
    // in Z.
    EXPECT_EQ(stale->checked_at->size(), std::string_view("2026-01-01T00:00:00Z").size()) << *stale->checked_at;
    EXPECT_TRUE(stale->checked_at->ends_with('Z'));
    const auto json = write_pellion_runtime_host(*stale);
    EXPECT_NE(json.find("\"checkedAt\":\"" + *stale->checked_at + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"checkingAgain\":true"), std::string::npos) << json;

    // Asked once again in the background, however often a screen asks meanwhile.
    (void)pellion_remote_host_without_waiting("m1", "Box", host);
    // Each poll is itself another request for the same stale host. The total of 2 below, one first
    // probe and one refresh, shows that none of them started a further probe.
    EXPECT_TRUE(testing::wait_until([&] {
        const auto now = pellion_remote_host_without_waiting("m1", "Box", host);
        return now && !now->checking_again;
    }));
    EXPECT_EQ(calls(), 2u);
    const auto again = pellion_remote_host_without_waiting("m1", "Box", host);
    ASSERT_TRUE(again);
    // The time goes away once the refreshed answer is in place, which tells it apart from the
    // stale one.
    EXPECT_FALSE(again->checked_at);
    EXPECT_TRUE(again->reachable);
}

TEST_F(RemoteCheckTest, FailuresAreUnreachableReportsAndAHungSshIsCutOff) {
    write_script(root.path() / "bin" / "ssh", "echo 'Permission denied (publickey).' >&2; exit 255");
    auto denied = check_pellion_remote_host("m", "Box", "h1-" + root.path().filename().string(), true);
    EXPECT_FALSE(denied.reachable);
    EXPECT_EQ(denied.detail, "Permission denied (publickey).");
    EXPECT_TRUE(denied.connections.empty());

    write_script(root.path() / "bin" / "ssh", "echo 'nothing here|x'");
    // Two kinds of odd success are told apart: output without a usable runtime line here, and no
    // output at all in the next case. Both exit with 0, so the exit status alone does not make a
    // report.
    auto odd = check_pellion_remote_host("m", "Box", "h2", true);
    EXPECT_EQ(odd.detail, "h2 returned no runtime report.");

    write_script(root.path() / "bin" / "ssh", "exit 0");
    EXPECT_EQ(check_pellion_remote_host("m", "Box", "h3", true).detail, "h3 answered, but not with a runtime report.");

    write_script(root.path() / "bin" / "ssh", "exec /bin/sleep 60");
    auto started = std::chrono::steady_clock::now();
    // The 300 ms is the caller's deadline. The 10 s bound is loose so that a busy machine does not
    // fail the test, yet it still rules out waiting for the sleep.
    auto hung = check_pellion_remote_host("m", "Box", "h4", true, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 60 s sleep
    EXPECT_FALSE(hung.reachable);
    EXPECT_EQ(hung.detail, "ssh to h4 did not finish in time.");

    // A refused host name comes back as a report with the reason in its detail, the same shape as
    // a failed connection.
    EXPECT_EQ(check_pellion_remote_host("m", "Box", "-x", true).detail,
              "The computer address cannot begin with an SSH option.");
}

// A stand-in ssh whose every call waits at a gate of its own until the case says how
// that call ends: "up" runs the check here, anything else is a refused connection.
// The case can so end two probes of one host in the order it chooses.
class GatedSshTest : public RemoteCheckTest {
protected:
    void SetUp() override {
        // The base must run first: it creates the home folder and sets PATH, and it writes the
        // plain ssh that is replaced below.
        RemoteCheckTest::SetUp();
        env.set("GATES", root.path().string());
        // mkdir either creates a folder or fails, so two calls at the same moment cannot take the
        // same number. The folder also tells the test that the call has arrived. Reading the gate
        // then blocks until the test opens it for writing.
        write_script(root.path() / "bin" / "ssh", R"(i=1
while ! mkdir "$GATES/call-$i" 2>/dev/null; do i=$((i + 1)); done
read answer < "$GATES/gate-$i"
if [ "$answer" != up ]; then echo 'ssh: connect to host port 22: Connection refused' >&2; exit 255; fi
for last; do :; done
HOME="$GATES/home" exec /bin/sh -c "$last")");
        // The pipes must exist before any call, since the script opens its gate without creating
        // it. Four cover the longest test, which makes four calls.
        for (int call = 1; call <= 4; ++call) ::mkfifo((root.path() / ("gate-" + std::to_string(call))).c_str(), 0600);
    }
    // Whether the call has come to its gate.
    bool arrived(int call) {
        return testing::wait_until([&] { return fs::exists(root.path() / ("call-" + std::to_string(call))); });
    }
    // Once the call reads its gate; never blocks on a call that is gone.
    void end_call(int call, std::string_view answer) {
        const auto gate = root.path() / ("gate-" + std::to_string(call));
        int fd = -1;
        // A non-blocking open for writing fails on a pipe that nobody is reading, so it is retried
        // until the script reaches its read. If the call has ended, the wait runs out and the test
        // fails instead of hanging.
        ASSERT_TRUE(testing::wait_until([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        // The newline is what completes the script's read.
        const std::string line = std::string(answer) + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    std::future<PellionRuntimeHost> ask(const std::string& host, bool force,
                                        std::chrono::milliseconds deadline = testing::kPatience) {
        // The arguments are copied into the thread, so they may go out of scope in the caller. A
        // future from std::async waits for its thread when destroyed, so a test that stops early
        // still waits for its open probes.
        return std::async(std::launch::async,
                          [=] { return check_pellion_remote_host("m", "Lab", host, force, deadline); });
    }
    std::string host(std::string_view name) { return std::string(name) + "-" + root.path().filename().string(); }
};

// The user brings a machine back and rechecks while a screen's probe, started while
// it was down, is still out: whichever probe ends last, the answer kept is the one
// of the probe that started last.
TEST_F(GatedSshTest, TheCacheKeepsTheAnswerOfTheLaterProbeInEitherOrder) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
    {
        // The older probe ends last.
        const auto box = host("older-last");
        auto shared = ask(box, false);
        // The second probe may start only once the first has its number; otherwise the gates would
        // not match the order of starting.
        ASSERT_TRUE(arrived(1));
        // Forcing starts a probe of its own instead of joining the one under way, as the arrival
        // of call 2 shows.
        auto recheck = ask(box, true);
        ASSERT_TRUE(arrived(2));
        end_call(2, "up");
        EXPECT_TRUE(recheck.get().reachable);
        // The older probe now ends with a refusal, which must not replace the reachable answer
        // stored by the later one.
        end_call(1, "down");
        // Its asker is given the newer answer, not the one it started with.
        EXPECT_TRUE(shared.get().reachable);
        const auto cached = check_pellion_remote_host("m", "Lab", box, false);
        EXPECT_TRUE(cached.reachable) << cached.detail;
        EXPECT_FALSE(fs::exists(root.path() / "call-3")) << "answered from the cache";
    }
    {
        // The newer probe ends last.
        const auto box = host("newer-last");
        // Same folder as the first block, so the numbering goes on with calls 3 and 4.
        auto shared = ask(box, false);
        ASSERT_TRUE(arrived(3));
        auto recheck = ask(box, true);
        ASSERT_TRUE(arrived(4));
        end_call(3, "down");
        // The later probe is still held at its gate, so there is no newer answer to hand over and
        // the asker gets its own failure.
        EXPECT_FALSE(shared.get().reachable);
        end_call(4, "up");
        EXPECT_TRUE(recheck.get().reachable);
        const auto cached = check_pellion_remote_host("m", "Lab", box, false);
        EXPECT_TRUE(cached.reachable) << cached.detail;
    }
}

// One who joins a probe under way gives up at its own deadline, and leaves the probe
// to end and be cached for the next asker.
TEST_F(GatedSshTest, AJoinerWaitsItsOwnDeadlineNotTheProbers) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
    const auto box = host("slow");
    auto prober = ask(box, false);
    ASSERT_TRUE(arrived(1));
    auto joiner = ask(box, false, 200ms);
    // The outcome is only noted here and asserted after the gate is opened, so the prober is
    // released even when the joiner failed to give up.
    const bool gave_up = joiner.wait_for(testing::kPatience) == std::future_status::ready;
    end_call(1, "up");
    ASSERT_TRUE(gave_up) << "the joiner waited for the prober's deadline";
    const auto answer = joiner.get();
    EXPECT_FALSE(answer.reachable);
    EXPECT_EQ(answer.detail, "ssh to " + box + " did not finish in time.");
    EXPECT_TRUE(prober.get().reachable);
    EXPECT_FALSE(fs::exists(root.path() / "call-2"));  // it joined; it did not ask again
    // The joiner's timeout was its own and was not stored: the cache holds what the probe found.
    EXPECT_TRUE(check_pellion_remote_host("m", "Lab", box, false).reachable);
}

// A machine that takes the connection and never says a word, as a hung host does.
class SilentHost {
public:
    SilentHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        // The port was left at zero, so the system chose a free one at bind; it is read back here
        // and turned from network to host byte order.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Each peer is kept open and sent nothing, so the client goes on waiting for a greeting.
        // Closing it would give the client a quick error instead. The loop ends when accept fails,
        // which the destructor brings about.
        accepting_ = std::thread([this] {
            for (int peer; (peer = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                held_.push_back(peer);
                ++accepted_;
            }
        });
    }
    ~SilentHost() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown above wakes the blocked accept. Joining before the close keeps the thread
        // from using a descriptor number that is already free, and lets held_ be read without a
        // lock.
        accepting_.join();
        ::close(fd_);
        for (int peer : held_) ::close(peer);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Raised by the accepting thread while the test polls it from another, hence atomic.
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread accepting_;
};

// The real ssh client against a silent machine: its unreachable answer is cached
// like a reachable one, and askers at the same moment share one attempt.
TEST_F(RemoteCheckTest, ASilentHostIsAskedOnceAndItsAnswerCached) {
    if (!fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "no ssh client";
    SilentHost silent;
    const std::string host = "silent-" + root.path().filename().string();
    // The host name is an alias that leads to the loopback address and the chosen port, because
    // validation refuses a port in the host itself.
    std::ofstream(root.path() / "ssh_config") << "Host " << host << "\n  HostName 127.0.0.1\n  Port " << silent.port()
                                              << "\n  UserKnownHostsFile /dev/null\n";
    // The real client is named by its full path, as plain ssh would find this script again. "$@"
    // hands on the arguments unchanged.
    write_script(root.path() / "bin" / "ssh", "echo x >> '" + (root.path() / "calls").string() +
                                                  "'\nexec /usr/bin/ssh -F '" + (root.path() / "ssh_config").string() +
                                                  "' \"$@\"");
    PellionRuntimeHost answers[2];
    {
        // Each thread writes only its own slot, and leaving the block joins both, so the answers
        // are complete before they are read.
        std::jthread askers[2];
        for (int i = 0; i < 2; ++i)
            askers[i] = std::jthread([&, i] { answers[i] = check_pellion_remote_host("m", "Lab", host, false, 1500ms); });
    }
    EXPECT_TRUE(testing::wait_until([&] { return silent.accepted() >= 1; }));
    // Holds whether the second asker joined the probe or came just after it ended, since a failure
    // is cached as well.
    EXPECT_EQ(calls(), 1u);
    for (const auto& answer : answers) {
        EXPECT_FALSE(answer.reachable);
        EXPECT_EQ(answer.detail, answers[0].detail);
        EXPECT_FALSE(answer.detail.empty());
        EXPECT_EQ(answer.ssh_host, host);
    }

    // The same detail with no added call shows that the unreachable answer came from the cache.
    const auto cached = check_pellion_remote_host("m", "Lab", host, false, 1500ms);
    EXPECT_FALSE(cached.reachable);
    EXPECT_EQ(cached.detail, answers[0].detail);
    EXPECT_EQ(calls(), 1u);
    // Scanning again asks the machine again.
    EXPECT_FALSE(check_pellion_remote_host("m", "Lab", host, true, 1500ms).reachable);
    EXPECT_EQ(calls(), 2u);
}

}  // namespace
}  // namespace orvel
