/*
 * Runs turns against a fake shell CLI and checks what a stop leaves behind, both in the operating
 * system and in the runtime's store. The fake writes its own pid and its child's into files. Each
 * test with a running turn waits for the pids it needs before it stops anything, since they are
 * the only way to prove later that the processes went. Session fields are read after the runtime
 * has settled. One route stops a single session, the other stops an account's sessions and must
 * give back the queued work that was running.
 */
#include "pellion/turns/pellion_turn_stops.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/owned_process_tools.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_turn_start.h"
#include "test_paths.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::pellion_queued_turn;
using testing::read_file;

std::string stop_fixture(const char* name) { return std::string(ORVEL_PELLION_FIXTURES) + "/" + name; }

// Polls instead of looking once, because a process that was told to end can take a moment to
// disappear.
bool process_goes(int pid) {
    return testing::wait_until([pid] { return testing::process_is_gone(pid); });
}

class PellionStops : public testing::PellionTurnTest {
protected:
    // A runtime that streams its first lines, starts a child of its own, then hangs.
    void write_slow_cli() {
        // The background sleep is the child, so a stop that ended only the shell would leave it
        // running, and the final wait keeps the shell alive beside it. Both file names carry the
        // session id, which lets two sessions run the same script without overwriting each other's
        // pids.
        write_fake_cli("fake-claude", "head -n 5 '" + stop_fixture("claude-stream-json-text.jsonl") +
                                          "'\nsleep 100 &\necho $! > \"$FAKE_CLI_DIR/child-$ORVEL_SESSION_ID\"\n"
                                          "echo $$ > \"$FAKE_CLI_DIR/pid-$ORVEL_SESSION_ID\"\nwait");
    }
    // A timeout is recorded as a failure but does not end the test, and an empty file then gives
    // 0.
    int wait_for_pid(const std::string& name) {
        auto path = root.path() / name;
        // The whole line, newline included: a half-written number is not the pid.
        EXPECT_TRUE(testing::wait_until([&] { return read_file(path).ends_with('\n'); })) << name;
        return std::atoi(read_file(path).c_str());
    }
    std::vector<std::string> kinds_of(const std::string& id) {
        // The kinds are copied out under the lock, so the caller can count them after it is
        // released.
        auto guard = runtime->state_lock.lock();
        std::vector<std::string> out;
        for (const auto& event : session(id).events) out.push_back(event.value("kind", ""));
        return out;
    }
};

TEST_F(PellionStops, AnInterruptEndsASlowTurnAndItsProcessTreeWithinThreeSeconds) {
    write_slow_cli();
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "slow", {}, std::nullopt, {}));
    int pid = wait_for_pid("pid-ses-1");
    int child = wait_for_pid("child-ses-1");
    ASSERT_GT(pid, 0);
    // The clock starts once both pids are known, which keeps the fake's start-up time out of the
    // measurement.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(interrupt_pellion_session(*runtime, "ses-1", pellion_stop_summary_user));
    // The stop's own deadline: past it the interrupt above fails as well, so load leaves no room to widen it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(process_goes(pid));
    EXPECT_TRUE(process_goes(child));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().session.last_line, "Stopped at your request");
    auto kinds = kinds_of("ses-1");
    // Exactly one: the interrupt and the end of the killed process must not each record that the
    // turn is done.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_done"), 1);
    EXPECT_EQ(session().events.back()["outcome"], "interrupted");
    EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value());
    // Queued work stays queued.
    EXPECT_TRUE(session().pending_turns.empty());
}

TEST_F(PellionStops, InterruptingAnIdleOrRestingSession) {
    ASSERT_TRUE(interrupt_pellion_session(*runtime, "ses-1", pellion_stop_summary_user));
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_TRUE(session().events.empty());
    // No process stands behind this status. The interrupt still has to move the session to idle
    // and set its last line.
    session().session.status = "resting";
    ASSERT_TRUE(interrupt_pellion_session(*runtime, "ses-1", pellion_stop_summary_user));
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().session.last_line, "Stopped at your request");
    EXPECT_EQ(interrupt_pellion_session(*runtime, "ses-other", pellion_stop_summary_user).error(),
              "Pellion session was not found.");
}

TEST_F(PellionStops, SignOutStopsEveryRunningTurnOfTheAccount) {
    write_slow_cli();
    runtime->store.sessions["ses-2"] = testing::pellion_turn_session("ses-2", "account.42", project().string());
    runtime->store.sessions["ses-2"].pending_turns = {pellion_queued_turn("q1", "queued one"),
                                                      pellion_queued_turn("q2", "queued two")};
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "slow", {}, std::nullopt, {}));
    // Only q1 is in the running batch while q2 waits. After the stop the queue must be q1, q2
    // again: q1 neither lost, nor doubled, nor placed behind q2.
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-2", "", {}, std::nullopt,
                                                  {pellion_queued_turn("q1", "queued one")}));
    int first = wait_for_pid("pid-ses-1");
    int second = wait_for_pid("pid-ses-2");
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_pellion_for_account_authority_change(*runtime, "account.42"));
    // Two stops of the 3 s deadline each: past it the sign-out above fails as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_TRUE(process_goes(first));
    EXPECT_TRUE(process_goes(second));
    ASSERT_TRUE(wait_until_settled());
    for (const char* id : {"ses-1", "ses-2"}) {
        EXPECT_EQ(session(id).session.status, "idle") << id;
        EXPECT_EQ(session(id).session.last_line, "Stopped when account authority changed") << id;
        EXPECT_EQ(session(id).events.back()["outcome"], "interrupted") << id;
        EXPECT_FALSE(find_pellion_active_run(*runtime, id, std::nullopt).value()) << id;
    }
    // The batch that was running goes back in front of the queue for the account's return.
    ASSERT_EQ(session("ses-2").pending_turns.size(), 2u);
    EXPECT_EQ(session("ses-2").pending_turns[0].request_id, "q1");
    EXPECT_TRUE(session("ses-2").inflight_queued_batch.empty());
    // Reads the state file back from disk, because a stop that changed only the sessions in memory
    // would pass the checks above.
    auto saved = PellionStore_deserialize(read_file(runtime->paths.state_file)).value();
    EXPECT_EQ(saved.sessions.at("ses-2").session.status, "idle");
}

}  // namespace
}  // namespace orvel
