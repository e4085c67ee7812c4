/*
 * Checks background threads, the remote turn coordinator, the session cleanup, the exit sequence
 * and the command-line options inside the test process, without starting the app. The thread tests
 * hold their threads on a shared future, so a name is looked up while its thread surely exists,
 * and then poll until it has left the list. Coordinator and cleanup passes run directly on the
 * test's thread, with lambdas that count or record what a pass asks for, while a flags object
 * carries the state from one pass to the next. The exit tests work on process-wide login tables,
 * and the option tests change the process's display variables.
 */
#include "core/worker_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/run_application.h"
#include "fixtures/wait_until.h"
#include "pellion/pellion_runtime.h"
#include "providers/pending_provider_oauth.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Linux keeps 15 characters of a thread name, so "orvel-account-session-cleanup" reads back as
// "orvel-account-s". The full name has to come from the program's own record.
TEST(WorkerThreads, NamedThreadsKeepTheirFullNameBeyondTheSystemLimit) {
    std::promise<std::pair<std::string, std::string>> seen;
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(spawn_named_thread("orvel-account-session-cleanup", [&] {
        // 32 bytes are more than the system's limit of 16 with the terminator, so the cut seen
        // below is the system's and not this buffer's.
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        seen.set_value({current_thread_name_for_testing().value_or(""), os_name});
        // Keeps the thread alive until the test has looked for it in the list of running threads.
        released.wait();
    }));
    auto [full, os] = seen.get_future().get();
    EXPECT_EQ(full, "orvel-account-session-cleanup");
    EXPECT_EQ(os, "orvel-account-s");
    auto running = running_thread_names_for_testing();
    EXPECT_NE(std::find(running.begin(), running.end(), "orvel-account-session-cleanup"), running.end());
    release.set_value();
    auto still_running = [] {
        auto names = running_thread_names_for_testing();
        return std::find(names.begin(), names.end(), "orvel-account-session-cleanup") != names.end();
    };
    // Polled, because the thread needs a moment after the release to end and leave the list.
    EXPECT_TRUE(testing::wait_until([&] { return !still_running(); }));
    // The test's own thread was not started through spawn_named_thread, so it has no recorded
    // name.
    EXPECT_EQ(current_thread_name_for_testing(), std::nullopt);
}

// A waiter that looks right after the starter returned must see the thread, even
// before the thread itself got to run.
TEST(WorkerThreads, ANamedThreadIsListedFromTheMomentItsStarterReturns) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto listed = [](const std::string& name) {
        const auto names = running_thread_names_for_testing();
        // Counted rather than merely found, so a thread entered twice, once by its starter and
        // once by itself, would show as 2.
        return std::ranges::count(names, name);
    };
    // Twenty starts give the race a fair chance to show: in some of them the new thread will not
    // have run yet when the list is read.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "orvel-listed-" + std::to_string(i);
        // The future is captured by value, so the thread keeps the shared state alive by itself;
        // one set_value below frees all of them.
        ASSERT_TRUE(spawn_named_thread(name, [released] { released.wait(); }));
        EXPECT_EQ(listed(name), 1) << name;
    }
    release.set_value();
    auto any_listed = [] {
        return std::ranges::any_of(running_thread_names_for_testing(),
                                   [](const std::string& name) { return name.starts_with("orvel-listed-"); });
    };
    EXPECT_TRUE(testing::wait_until([&] { return !any_listed(); }));
}

TEST(WorkerThreads, TheContextThreadHasTheStackItAskedFor) {
    std::size_t stack = 0;
    // The lambda writes to a local that is read right after the call, so the call must not return
    // before the function has finished.
    ASSERT_TRUE(run_on_thread_with_stack(
        8 * 1024 * 1024,
        [&] {
            pthread_attr_t attributes;
            // Asks for the attributes of the running thread; a freshly initialised attribute
            // object would report the default size instead.
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        },
        "unable to create thread with 8MiB stack"));
    // At least 8 MiB, as the system may give more than was asked for.
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(WorkerThreads, CoordinatorRetryDelaysDoubleUpTo32Seconds) {
    // The delay is 250 ms times two to the number of failures, up to 32000: 3 failures give 2000,
    // and 7 give exactly 32000. The 40 checks that a long outage stays at the limit and does not
    // overflow the doubling.
    const std::pair<unsigned, long> cases[] = {{0, 250},  {1, 500},   {2, 1000},  {3, 2000}, {4, 4000},
                                               {5, 8000}, {6, 16000}, {7, 32000}, {9, 32000}, {40, 32000}};
    for (auto [failures, delay] : cases) EXPECT_EQ(remote_turn_retry_delay(failures).count(), delay) << failures;
}

// Plays the coordinator's surroundings: it hands out prepared results and records wakes, retries
// and error lines. Each pass that drives work uses up one entry of `passes`, so a test must queue
// as many as it runs; front() on an empty vector is undefined.
struct CoordinatorRecorder {
    RemoteTurnCoordinatorFlags flags;
    std::vector<Result<bool>> passes;  // answered in order
    std::vector<std::string> lines;
    std::vector<long> retries;
    int wakes = 0;
    // Runs inside the pass before its result is given, which lets a test place a wake in the
    // middle of it.
    std::function<void()> during_pass;

    // The lambdas hold `this`, so the recorder must stay where it is while a pass uses them.
    RemoteTurnCoordinatorHooks hooks() {
        RemoteTurnCoordinatorHooks h;
        h.drive_pass = [this]() -> Result<bool> {
            if (during_pass) during_pass();
            auto next = passes.front();
            passes.erase(passes.begin());
            return next;
        };
        h.wake = [this] { ++wakes; };
        h.schedule_retry = [this](std::chrono::milliseconds delay) { retries.push_back(delay.count()); };
        h.redact = [](std::string_view text) {
            std::string out(text);
            // Replaces the first occurrence, and 9 is the length of "sk-secret".
            if (auto at = out.find("sk-secret"); at != std::string::npos) out.replace(at, 9, "[REDACTED]");
            return out;
        };
        h.write_error_line = [this](std::string_view line) { lines.emplace_back(line); };
        return h;
    }
    void pass() {
        // A pass is entered with `running` set, as a coordinator that has been started would find
        // it; the backoff test checks that it is cleared again.
        flags.running.store(true);
        run_remote_turn_coordinator_pass(flags, hooks());
    }
};

// Five failures wait 250, 500, 1000, 2000 and 4000 ms. The success schedules no retry and resets
// the count, so the failure after it starts again at 250. The hooks are rebuilt for each pass, so
// the count has to survive outside them.
TEST(WorkerThreads, CoordinatorBacksOffOnFailuresAndResetsOnSuccess) {
    CoordinatorRecorder c;
    for (int i = 0; i < 5; ++i) c.passes.push_back(fail("relay down"));
    c.passes.push_back(true);   // success with more work
    c.passes.push_back(fail("again"));
    for (int i = 0; i < 7; ++i) c.pass();
    EXPECT_EQ(c.retries, (std::vector<long>{250, 500, 1000, 2000, 4000, 250}));
    EXPECT_EQ(c.wakes, 1);  // the success that reported more work
    EXPECT_EQ(c.lines.front(), "Pellion remote turn coordinator will retry durable work in 250ms: relay down");
    EXPECT_FALSE(c.flags.running.load());
}

// With a wake pending the failed pass wakes at once and schedules no retry, though the error is
// still written.
TEST(WorkerThreads, AWakeDuringAFailingPassRestartsAtOnce) {
    CoordinatorRecorder c;
    // The secret stands near the front, inside the part that is kept, so its absence proves the
    // redaction and not the cut. The 500 filler characters push the message past the limit.
    c.passes.push_back(fail("token sk-secret was refused " + std::string(500, 'x')));
    c.during_pass = [&] { c.flags.wake_pending.store(true); };
    c.pass();
    EXPECT_EQ(c.wakes, 1);
    EXPECT_TRUE(c.retries.empty());
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].find("sk-secret"), std::string::npos);
    const std::string prefix = "Pellion remote turn coordinator will retry durable work in 250ms: ";
    // The limit of 400 characters applies to the message alone; the prefix comes on top.
    EXPECT_EQ(c.lines[0].size(), prefix.size() + 400);
}

TEST(WorkerThreads, WakeStartsOneCoordinatorAtATime) {
    RemoteTurnCoordinatorFlags flags;
    int starts = 0;
    auto start = [&]() -> Status {
        ++starts;
        return {};
    };
    wake_remote_turn_coordinator(flags, start);
    // The first wake has taken `running`, so this one just leaves wake_pending set for the
    // coordinator already at work.
    wake_remote_turn_coordinator(flags, start);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(flags.wake_pending.load());
    // Stands for the coordinator having ended, so that the next wake tries a start.
    flags.running.store(false);
    wake_remote_turn_coordinator(flags, [] { return Status(fail("no thread")); });
    EXPECT_FALSE(flags.running.load());  // a start that failed leaves it free for the next wake
}

// A request made during the pass leads to one respawn, and both flags are clear afterwards. The
// second call gets no request and so respawns nothing, which leaves the count at 1.
TEST(WorkerThreads, CleanupWorkerRunsOnceMoreOnlyWhenAskedDuringAPass) {
    AccountSessionCleanupWorkerFlags flags;
    int passes = 0, respawns = 0;
    flags.running.store(true);
    run_account_session_cleanup_thread(
        flags,
        [&] {
            ++passes;
            flags.rerun_requested.store(true);
        },
        [&] { ++respawns; });
    EXPECT_EQ(respawns, 1);
    EXPECT_FALSE(flags.rerun_requested.load());
    EXPECT_FALSE(flags.running.load());
    run_account_session_cleanup_thread(flags, [&] { ++passes; }, [&] { ++respawns; });
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(respawns, 1);
}

// Records the labels of windows shown and closed. has_window answers false, yet the exit test
// still expects the login window to be closed, so that close must not depend on the answer.
class WorkerFakeShell final : public platform::Shell {
public:
    int run(platform::ShellCallbacks) override { return 0; }
    void emit(std::string_view, std::string) override {}
    Status show_window(std::string_view label) override {
        shown.emplace_back(label);
        return {};
    }
    bool has_window(std::string_view) override { return false; }
    Status close_window(std::string_view label) override {
        closed.emplace_back(label);
        return {};
    }
    void request_exit() override {}
    std::vector<std::string> shown, closed;
};

TEST(ExitSequence, RunsTwiceWithoutRegisteredStatesAndStopsPendingLogins) {
    // Shared with the table, so the test can still read the signal after the exit sequence has
    // dropped the entry.
    auto stop_signal = std::make_shared<std::atomic<bool>>(false);
    (*pending_provider_oauth_logins().lock())->emplace("account:1:provider:openai:oauth-pending:r", stop_signal);
    (*provider_oauth_completion_claims().lock())->insert("claimed");
    WorkerFakeShell shell;
    StateRegistry states;  // repair mode before registration: no runtime
    // The counter belongs to the process, so the test compares the increase and not the total.
    auto before = exit_sequence_count_for_testing();
    // Both events run the whole sequence, so it has to bear being repeated: the second run finds
    // the tables empty and closes the window again.
    handle_run_event(shell, states, platform::RunEvent::exit_requested);
    handle_run_event(shell, states, platform::RunEvent::exit);
    EXPECT_EQ(exit_sequence_count_for_testing(), before + 2);
    EXPECT_TRUE(stop_signal->load());
    EXPECT_TRUE((*pending_provider_oauth_logins().lock())->empty());
    EXPECT_TRUE((*provider_oauth_completion_claims().lock())->empty());
    EXPECT_EQ(shell.closed, (std::vector<std::string>{"provider-oauth", "provider-oauth"}));

    auto runtime = std::make_shared<PellionRuntime>();
    // Once a runtime is registered, the exit must also set its stopping flag.
    states.manage(runtime);
    handle_run_event(shell, states, platform::RunEvent::exit);
    EXPECT_TRUE(runtime->stopping.load());
}

// "--background" marks a login launch and shows nothing; no arguments or unknown ones bring up the
// main window.
TEST(ExitSequence, ASecondLaunchShowsTheWindowUnlessItIsALoginLaunch) {
    WorkerFakeShell shell;
    on_second_instance(shell, {"--background"});
    EXPECT_TRUE(shell.shown.empty());
    on_second_instance(shell, {});
    on_second_instance(shell, {"--something", "else"});
    EXPECT_EQ(shell.shown, (std::vector<std::string>{"main", "main"}));
}

TEST(ApplicationOptions, ChoosesTheBrowserShellWithoutADisplay) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto headless = parse_application_options({});
    ASSERT_TRUE(headless);
    EXPECT_TRUE(headless->browser_shell);
    ::setenv("DISPLAY", ":99", 1);
    auto desktop = parse_application_options({"--background"});
    ASSERT_TRUE(desktop);
    EXPECT_FALSE(desktop->browser_shell);
    EXPECT_TRUE(desktop->background);
    // DISPLAY is still set from above, so here the option alone chooses the browser shell.
    auto forced = parse_application_options({"--browser-shell", "--port", "8123"});
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->browser_shell);
    EXPECT_EQ(forced->port, 8123);
    ::unsetenv("DISPLAY");
}

TEST(ApplicationOptions, ReadsEveryOptionOfTheTableAndRefusesTheRest) {
    // One string holds either the parsed options or the refusal, so a row shows the full outcome.
    // A "-" stands for an option not given, which keeps "--port=0" ("run shell 0 -") apart from no
    // port.
    struct Case {
        std::vector<std::string> arguments;
        std::string outcome;  // request, browser shell, port, background; or the refusal
    };
    const Case cases[] = {
        {{}, "run shell - -"},
        {{"--browser-shell", "--port", "8123", "--background"}, "run shell 8123 background"},
        {{"--port=0"}, "run shell 0 -"},
        {{"--port", "65535"}, "run shell 65535 -"},
        {{"--help"}, "help shell - -"},
        {{"-h"}, "help shell - -"},
        {{"--version"}, "version shell - -"},
        // Help and version answer where they stand; what follows is not read.
        {{"--background", "--help", "--nonsense"}, "help shell - background"},
        {{"--version", "--port"}, "version shell - -"},
        {{"--nonsense", "--help"}, "unknown option '--nonsense'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--"}, "unknown option '--'"},
        {{"--Background"}, "unknown option '--Background'"},
        {{"workspace"}, "unexpected argument 'workspace'"},
        {{"--port"}, "option '--port' needs a value: --port N"},
        {{"--port", "70000"}, "--port needs a port number from 0 to 65535"},
        {{"--port", "12ab"}, "--port needs a port number from 0 to 65535"},
        {{"--port", "-1"}, "--port needs a port number from 0 to 65535"},
        {{"--port="}, "--port needs a port number from 0 to 65535"},
        {{"--background=yes"}, "option '--background' takes no value"},
    };
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const auto& c : cases) {
        const auto parsed = parse_application_options(c.arguments);
        std::string outcome = parsed ? "" : parsed.error();
        if (parsed) {
            // Indexed by the value of the request, so the order must match the enumerators.
            constexpr const char* requests[] = {"run", "help", "version"};
            outcome = std::string(requests[static_cast<int>(parsed->request)]) +
                      (parsed->browser_shell ? " shell " : " desktop ") +
                      (parsed->port ? std::to_string(*parsed->port) : "-") +
                      (parsed->background ? " background" : " -");
        }
        EXPECT_EQ(outcome, c.outcome) << ::testing::PrintToString(c.arguments);
    }
}

TEST(ApplicationOptions, TheUsageTextNamesEveryOption) {
    const auto usage = application_usage_text();
    EXPECT_TRUE(usage.starts_with("Usage: orvel-os ")) << usage;
    for (const auto* option : {"--browser-shell", "--port N", "--background", "-h, --help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    // The loop below measures up to each newline, so a last line without one would go unmeasured.
    EXPECT_TRUE(usage.ends_with("\n"));
    // The length is taken without the newline, so a line may have 80 characters of text.
    for (std::size_t start = 0, end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
}

}  // namespace
}  // namespace orvel
