/*
 * Launches small shell scripts as runtime processes and checks who owns them, how a launch is
 * cancelled and how a whole process tree is ended. One PellionLaunchState serves one launch: it
 * leaves idle when reserved, becomes owned once there is a process and ends as finished, while the
 * call's outcome says launched, cancelled or failed. Other threads wait on that state or cancel
 * through the token shared with the request. The later tests stop launches through a
 * PellionRuntime, by account generation, by the flags of registered runs or at exit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixtures/owned_process_tools.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "platform/process.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_test_files.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// Builds a launch of one sh script with a cancel token of its own. When a counter is given,
// reserving adds one and the release function handed back takes it away, so 1 means held and 0
// means returned. The counter is held by pointer and must outlive the request and whatever still
// holds the reservation.
PellionLaunchRequest request_for(const std::string& script, int* reservations = nullptr) {
    PellionLaunchRequest request;
    request.command.program = "/bin/sh";
    request.command.arguments = {"-c", script};
    request.command.environment = {{"ORVEL_SESSION_ID", "s-1"}};
    request.cancel = new_pellion_cancel_token();
    if (reservations)
        request.reserve = [reservations]() -> Result<std::function<void()>> {
            ++*reservations;
            return std::function<void()>([reservations] { --*reservations; });
        };
    return request;
}

// Returns at end of file or on a read error. End of file comes only once every writer has closed
// the pipe, so a child that kept stdout open would hold this up.
std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

TEST(PellionLaunch, LaunchedRunsWithItsEnvironmentAndKeepsTheReservationUntilDropped) {
    int reservations = 0;
    PellionLaunchState state;
    // The script blocks in read until it is given a line, so the process is surely still there
    // while the phase and the reservation are checked.
    auto outcome = launch_pellion_runtime_process(request_for("read x; echo \"$ORVEL_SESSION_ID:$x\"", &reservations),
                                                  state);
    auto* launched = std::get_if<PellionLaunched>(&outcome);
    ASSERT_TRUE(launched);
    EXPECT_EQ(state.phase, PellionLaunchPhase::owned);
    EXPECT_EQ(reservations, 1);
    ASSERT_EQ(::write(launched->stdin_fd, "hi\n", 3), 3);
    launched->owned->child->close_stdin();
    EXPECT_EQ(read_all(launched->stdout_fd), "s-1:hi\n");
    EXPECT_EQ(wait_pellion_runtime_exit(*launched->owned), 0);
    // The exit code can still be polled after the wait has collected it. A failed poll is folded
    // into "no exit code", so it shows as a mismatch.
    EXPECT_EQ(poll_pellion_runtime_exit(*launched->owned).value_or(std::nullopt), std::optional<int>(0));

    // A second launch on the same state is refused.
    auto again = launch_pellion_runtime_process(request_for("exit 0"), state);
    ASSERT_TRUE(std::holds_alternative<PellionLaunchFailed>(again));
    EXPECT_EQ(std::get<PellionLaunchFailed>(again).text, "Pellion runtime launch was not reserved.");

    // The launched pointer points into the outcome, so its owned process is let go before the
    // outcome is given another alternative. With the state finished and both of those dropped, the
    // reservation must be back.
    finish_pellion_launch(state);
    launched->owned.reset();
    outcome = PellionLaunchCancelled{};
    EXPECT_EQ(reservations, 0);
}

TEST(PellionLaunch, CancelBeforeTheProcessOrBeforeItsResumeMeansItNeverRuns) {
    TempFolder folder;
    for (bool while_held : {false, true}) {
        int reservations = 0;
        fs::path marker = folder.path() / (while_held ? "held" : "early");
        PellionLaunchState state;
        auto request = request_for("touch '" + marker.string() + "'", &reservations);
        // Copied inside the hook, while the state still owns the process: a cancelled launch
        // clears state.owned, and the pid is needed afterwards to see that the process ended.
        pid_t held = 0;
        auto cancel = [&] {
            if (state.owned) held = state.owned->child->pid();
            ASSERT_TRUE(cancel_pellion_run_at_resume_gate(state, request.cancel));
        };
        // The hooks run inside the launch call, which puts the cancel at an exact point: before
        // there is a process, or when one is made but has not yet run the script.
        if (while_held)
            request.before_resume = cancel;
        else
            request.before_start = cancel;
        auto outcome = launch_pellion_runtime_process(request, state);
        EXPECT_TRUE(std::holds_alternative<PellionLaunchCancelled>(outcome));
        EXPECT_EQ(state.phase, PellionLaunchPhase::finished);
        EXPECT_EQ(state.owned, nullptr);
        EXPECT_EQ(reservations, 0);
        if (while_held) {
            // Once the held process has ended, nothing of it can touch the marker any more.
            ASSERT_GT(held, 0);
            EXPECT_TRUE(testing::wait_until([held] { return testing::process_is_gone(held); }));
        } else {
            // No process was made; one that ran anyway would touch the marker at once.
            std::this_thread::sleep_for(150ms);
        }
        EXPECT_FALSE(fs::exists(marker)) << marker;
    }
}

// Three launches that never get a running process, each ending its state differently. A stale
// generation counts as cancelled, not failed. A refused reservation passes its reason on unchanged
// and leaves the state idle. A program that cannot be started leaves it finished.
TEST(PellionLaunch, StaleGenerationRefusalAndStartFailure) {
    PellionLaunchState stale;
    auto request = request_for("exit 0");
    request.is_current = [] { return false; };
    EXPECT_TRUE(std::holds_alternative<PellionLaunchCancelled>(launch_pellion_runtime_process(request, stale)));

    PellionLaunchState refused;
    request = request_for("exit 0");
    request.reserve = []() -> Result<std::function<void()>> { return fail("resource_pressure: low memory"); };
    auto outcome = launch_pellion_runtime_process(request, refused);
    ASSERT_TRUE(std::holds_alternative<PellionLaunchFailed>(outcome));
    EXPECT_EQ(std::get<PellionLaunchFailed>(outcome).text, "resource_pressure: low memory");
    EXPECT_EQ(refused.phase, PellionLaunchPhase::idle);

    PellionLaunchState missing;
    request = request_for("exit 0");
    request.command.program = "/nonexistent/tool";
    outcome = launch_pellion_runtime_process(request, missing);
    ASSERT_TRUE(std::holds_alternative<PellionLaunchFailed>(outcome));
    EXPECT_TRUE(std::get<PellionLaunchFailed>(outcome).text.starts_with("Pellion could not start its runtime process: "));
    EXPECT_EQ(missing.phase, PellionLaunchPhase::finished);
}

TEST(PellionLaunch, WaitersSeeTheOwnedProcessAndTerminateEndsIt) {
    PellionLaunchState state;
    std::shared_ptr<PellionOwnedProcess> seen;
    // The waiter may begin before or after the launch has reserved the state; both orders must
    // give it the same process. Its result is read only after the join, so the two threads never
    // touch it at once.
    std::thread waiter([&] {
        auto settled = wait_pellion_launch_settled(state);
        if (settled) seen = *settled;
    });
    auto outcome = launch_pellion_runtime_process(request_for("trap '' TERM; echo up; while :; do sleep 0.05; done"), state);
    waiter.join();
    auto* launched = std::get_if<PellionLaunched>(&outcome);
    ASSERT_TRUE(launched);
    // "up" and its newline are 3 bytes. The script prints them after setting its trap, so once
    // they are read a TERM is surely ignored and only a kill can end it.
    char up[3];
    ASSERT_EQ(::read(launched->stdout_fd, up, 3), 3);
    EXPECT_EQ(seen, launched->owned);
    // A long deadline: the kill comes after the one-second grace, far before it.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_owned_pellion_runtime_process(*launched->owned, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // An end by signal is reported the way shells do, as 128 plus the signal: 128 + 9 = 137 for a
    // kill.
    EXPECT_EQ(poll_pellion_runtime_exit(*launched->owned).value_or(std::nullopt), std::optional<int>(128 + SIGKILL));
}

// A process in the middle of exec shows no environment for a moment, so the count that ended the wait is the
// answer, not a second look.
std::size_t wait_for_tree_of(const std::string& marker, std::size_t count) {
    // Keeps the last count even when the wait runs out, so the result can be below what was asked
    // for and the callers check it.
    std::size_t seen = 0;
    testing::wait_until([&] { return (seen = platform::processes_with_environment_entry(marker).size()) >= count; });
    return seen;
}

TEST(PellionLaunch, TerminateEndsTheRuntimesWholeTreeAlsoAfterTheRuntimeExited) {
    // A child in the runtime's group and one that left its session, the runtime still waiting.
    // Long deadlines: the tree goes at once, far before them.
    PellionLaunchState running;
    // A signal to the runtime's process group would miss the second sleeper, which setsid put in a
    // session of its own. The environment entry both inherit is what still ties them to the
    // launch.
    auto outcome = launch_pellion_runtime_process(request_for("sleep 100 & setsid sleep 100"), running);
    auto* launched = std::get_if<PellionLaunched>(&outcome);
    ASSERT_TRUE(launched);
    // Copied out, because the tree is looked up by it again after the process has been terminated.
    std::string marker = launched->owned->child->tree_marker();
    ASSERT_GE(wait_for_tree_of(marker, 2), 2u);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_owned_pellion_runtime_process(*launched->owned, 30s));
    EXPECT_TRUE(testing::owned_tree_gone_within(marker, testing::kPatience));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    finish_pellion_launch(running);

    // The runtime ended on its own and left a process that left its session.
    PellionLaunchState exited;
    outcome = launch_pellion_runtime_process(request_for("setsid sleep 100 & exit 5"), exited);
    launched = std::get_if<PellionLaunched>(&outcome);
    ASSERT_TRUE(launched);
    marker = launched->owned->child->tree_marker();
    // Collecting the exit first takes the runtime itself out of the count below, leaving just the
    // sleeper. Terminate then has to find the tree without a living runtime to start from.
    EXPECT_EQ(wait_pellion_runtime_exit(*launched->owned), 5);
    ASSERT_EQ(wait_for_tree_of(marker, 1), 1u);
    started = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminate_owned_pellion_runtime_process(*launched->owned, 30s));
    EXPECT_TRUE(testing::owned_tree_gone_within(marker, testing::kPatience));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Again: nothing left, the exit code kept.
    EXPECT_TRUE(terminate_owned_pellion_runtime_process(*launched->owned, 3s));
    EXPECT_EQ(poll_pellion_runtime_exit(*launched->owned).value_or(std::nullopt), std::optional<int>(5));
    finish_pellion_launch(exited);
}

TEST(PellionLaunch, AStopperWaitsForALaunchOnlyUpToItsLimit) {
    PellionLaunchState stuck;
    // Set by hand to stand for a launch that reserved its state and then got no further.
    stuck.phase = PellionLaunchPhase::reserved;
    auto started = std::chrono::steady_clock::now();
    auto waited = wait_pellion_launch_settled(stuck, 200ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(),
              "Pellion runtime launch did not reach an owned or exited state before the authority transition timeout.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    PellionLaunchState ended;
    // Finishing a state that never launched settles it too. The wait then succeeds with a null
    // process, which differs from the timeout's error: there is nothing to stop.
    finish_pellion_launch(ended);
    auto nothing = wait_pellion_launch_settled(ended);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, nullptr);

    PellionLaunchState poisoned;
    // A poisoned lock is reported as an error instead of being waited on.
    poisoned.lock.poison();
    EXPECT_EQ(wait_pellion_launch_settled(poisoned).error(), "Pellion launch-state lock was poisoned.");
}

// An account not seen before is at generation 0, and one stop moves it to 1. A launch that noted 0
// before the stop can tell by this that it is stale.
TEST(PellionLaunch, GenerationCurrency) {
    PellionRuntime runtime;
    EXPECT_TRUE(is_pellion_account_generation_current(runtime, "acct", 0));
    ASSERT_TRUE(stop_pellion_for_account_authority_change(runtime, "acct"));
    EXPECT_FALSE(is_pellion_account_generation_current(runtime, "acct", 0));
    EXPECT_TRUE(is_pellion_account_generation_current(runtime, "acct", 1));
}

// The launch is never registered with the runtime, and the submission gate is poisoned beforehand.
// The stop has to reach the owned process all the same, so it must depend on neither.
TEST(PellionLaunch, StopAtExitSetsTheFlagAndEndsOwnedRunsEvenWithAPoisonedGate) {
    PellionRuntime runtime;
    runtime.submission_gate.poison();
    PellionLaunchState state;
    auto outcome = launch_pellion_runtime_process(request_for("trap '' TERM; echo up; sleep 100 & wait"), state);
    auto* launched = std::get_if<PellionLaunched>(&outcome);
    ASSERT_TRUE(launched);
    char up[3];
    // Waits for the trap to be in place, so that the stop really meets a tree that ignores TERM.
    ASSERT_EQ(::read(launched->stdout_fd, up, 3), 3);
    auto started = std::chrono::steady_clock::now();
    stop_pellion_runtime_at_exit(runtime, 300ms);
    EXPECT_TRUE(runtime.stopping.load());
    // Far below the 100 s the TERM-ignoring tree would last without the kill.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(wait_pellion_runtime_exit(*launched->owned), 128 + SIGKILL);
}

TEST(PellionLaunch, StopAtExitFlagsEveryRunSoALaunchNotYetResumedNeverRuns) {
    TempFolder folder;
    PellionRuntime runtime;
    fs::path marker = folder.path() / "ran";
    auto request = request_for("touch '" + marker.string() + "'");
    auto launch = std::make_shared<PellionLaunchState>();
    // The registered run shares its cancel token and launch state with the request used further
    // down. That sharing is how a stop made now reaches a launch made later.
    pellion_turn_host(runtime).active_runs["s-1"] = {"acct", {"r-1"}, request.cancel, launch};
    // A run registered before its launch state exists is flagged as well.
    auto early = new_pellion_cancel_token();
    pellion_turn_host(runtime).active_runs["s-2"] = {"acct", {"r-2"}, early, nullptr};

    stop_pellion_runtime_at_exit(runtime, 300ms);
    EXPECT_TRUE(request.cancel->load());
    EXPECT_TRUE(early->load());
    // The runs stay registered; the launch that comes later is cancelled before its process runs.
    EXPECT_EQ(pellion_turn_host(runtime).active_runs.size(), 2u);
    auto outcome = launch_pellion_runtime_process(request, *launch);
    EXPECT_TRUE(std::holds_alternative<PellionLaunchCancelled>(outcome));
    // A process that ran would touch the marker at once.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(fs::exists(marker));

    // Called again at the exit itself: harmless.
    stop_pellion_runtime_at_exit(runtime, 300ms);
    EXPECT_TRUE(runtime.stopping.load());
}

}  // namespace
}  // namespace orvel
