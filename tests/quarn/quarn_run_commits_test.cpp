#include <sqlite3.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/quarn_run_fixture.h"
#include "quarn/runtime/quarn_run_loop.h"

namespace orvel {
namespace {

using testing::calls_reply;
using testing::text_reply;
using testing::tool_call;

std::atomic<int> committed{0};

int count_commit(void*) {
    ++committed;
    return 0;
}

int hook_commits(sqlite3* connection, char**, const sqlite3_api_routines*) {
    sqlite3_commit_hook(connection, count_commit, nullptr);
    return SQLITE_OK;
}

// Every connection opened while this exists, the store's, the cipher's and any
// other, counts its commits. A base class, so it is set before the fixture opens anything.
struct EveryConnectionCountsCommits {
    EveryConnectionCountsCommits() {
        committed = 0;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(hook_commits));
    }
    ~EveryConnectionCountsCommits() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(hook_commits)); }
};

class QuarnRunCommitsTest : public EveryConnectionCountsCommits, public testing::QuarnRunFixture {};

// The durable steps of a run are its commits: the claim, then per round the
// iteration start, the batch of the answer with its calls, results and
// receipts, and the iteration finish; the final answer ends with its own.
TEST_F(QuarnRunCommitsTest, EveryToolRoundCommitsTheSameThreeTimes) {
    auto run = accept_run("commits");
    for (int k = 0; k < 4; ++k)
        provider.answers.push_back(
            {calls_reply({tool_call("c" + std::to_string(k), "fs.read", {{"path", "note-" + std::to_string(k)}})})});
    provider.answers.push_back({text_reply("All read.")});

    // The count when each iteration has just started, then at the end.
    std::vector<int> at_start;
    auto events = context.event_sink;
    context.event_sink = [&](const QuarnRunEvent& event) {
        if (event.kind == QuarnRunEvent::Kind::iteration_started) at_start.push_back(committed.load());
        events(event);
    };
    const int before = committed.load();
    auto turn = run_quarn_agent_loop(context, run.run_id);
    ASSERT_TRUE(turn) << turn.error();
    ASSERT_EQ(turn->run.status, "completed");
    const int after = committed.load();

    ASSERT_EQ(at_start.size(), 5u);
    // The claim and the first iteration's start.
    EXPECT_EQ(at_start[0] - before, 2);
    // A tool round: its batch and its finish, then the next iteration's start.
    for (std::size_t k = 1; k < at_start.size(); ++k) EXPECT_EQ(at_start[k] - at_start[k - 1], 3) << "round " << k;
    // The final round: its finish and the recorded answer.
    EXPECT_EQ(after - at_start.back(), 2);
}

}  // namespace
}  // namespace orvel
