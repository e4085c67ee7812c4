// The delegation worker's sequence against stand-ins for the store, the run and the event.
#include <gtest/gtest.h>

#include <stdexcept>

#include "teams/team_task_execution.h"
#include "teams/team_task_request_fixture.h"

namespace orvel {
namespace {

TeamRecord team_with_detail(std::string id, std::string detail) {
    TeamRecord team;
    team.team_id = std::move(id);
    team.execution.detail = std::move(detail);
    return team;
}

// An empty status stands for a run that returned a snapshot without saying how it ended; the
// worker is expected to record that as UNKNOWN.
TeamAgentSnapshot snapshot_with(std::optional<RuntimeSnapshotStatus> status) {
    TeamAgentSnapshot snapshot;
    snapshot.snapshot_id = "snapshot.1";
    snapshot.summary.status = status;
    return snapshot;
}

// Plays the store, the runner and the event sink at once and records what the worker asks of each.
// transition notes the requested state but leaves the teams as they are, so any difference in an
// event's document comes from the worker.
struct StoreStandIn {
    TeamsState state;
    std::vector<std::string> transitions;
    std::vector<std::string> outcomes;
    std::vector<std::optional<std::string>> blocked_reasons;
    struct Event {
        std::string state;
        TeamsState document;
        std::optional<std::string> ledger_error;
    };
    std::vector<Event> events;
    // Names the one state whose transition is refused; empty means that all of them succeed.
    std::optional<std::string> failing_transition;
    std::optional<std::string> ledger_error;
    TeamTaskRunner run = [](TeamTaskExecutionRequest) -> Result<TeamAgentSnapshot> { return snapshot_with(std::nullopt); };
    int runs = 0;

    // The second team is there to show that a message meant for the first does not spill over to
    // its neighbour.
    StoreStandIn() {
        state.teams = {team_with_detail("team.1", ""), team_with_detail("team.2", "other")};
    }

    Result<TeamsState> transition(const std::string& next, const std::optional<std::string>& reason) {
        // Refused before anything is recorded, so transitions and blocked_reasons keep just the
        // moves that took place and stay the same length.
        if (failing_transition == next) return fail("The selected team no longer exists.");
        transitions.push_back(next);
        blocked_reasons.push_back(reason);
        return state;
    }

    DelegationWorkerSteps steps() {
        return {
            .start_running = [this] { return transition("running", std::nullopt); },
            .run =
                [this](TeamTaskExecutionRequest request) {
                    // Counted before the call, so a run that throws is counted too.
                    ++runs;
                    return run(std::move(request));
                },
            .finish =
                [this](const std::string& next, const std::optional<TeamAgentSnapshot>&,
                       const std::optional<std::string>& reason, const std::string& outcome) -> Result<FinishedDelegation> {
                // TRY returns the error of a refused transition at once, so no outcome is recorded
                // for it.
                auto stored = TRY(transition(next, reason));
                // A ledger failure is not an error of the step: the transition stands, and the
                // ledger's text travels beside the stored state. No outcome is noted, as none was
                // saved.
                if (ledger_error) return FinishedDelegation{stored, ledger_error};
                outcomes.push_back(outcome);
                return FinishedDelegation{stored, std::nullopt};
            },
            .emit_progress =
                [this](std::string_view word, const TeamsState& document, const std::optional<std::string>& error) {
                    // The document is copied when the event arrives, so later changes to the state
                    // cannot alter what the event showed.
                    events.push_back({std::string(word), document, error});
                },
        };
    }
};

const std::string kRunBroke = "runtime broke";

TEST(TeamsWorker, RunResultsMapToStatesAndOutcomes) {
    struct Case {
        const char* name;
        TeamTaskRunner run;
        std::vector<std::string> transitions;
        std::string outcome;
        std::optional<std::string> blocked_reason;
    };
    // State and outcome answer different questions. A run that returns a snapshot ends in "done"
    // even if that snapshot says failed, and its outcome is then FAILED; a run that returns an
    // error or throws ends in "blocked" with a reason.
    const Case cases[] = {
        {"done", [](auto) -> Result<TeamAgentSnapshot> { return snapshot_with(RuntimeSnapshotStatus::done); },
         {"running", "done"}, "SUCCEEDED", std::nullopt},
        {"snapshot failed", [](auto) -> Result<TeamAgentSnapshot> { return snapshot_with(RuntimeSnapshotStatus::failed); },
         {"running", "done"}, "FAILED", std::nullopt},
        {"no status", [](auto) -> Result<TeamAgentSnapshot> { return snapshot_with(std::nullopt); },
         {"running", "done"}, "UNKNOWN", std::nullopt},
        {"run error", [](auto) -> Result<TeamAgentSnapshot> { return fail(kRunBroke); }, {"running", "blocked"},
         "FAILED", kRunBroke},
        // A worker whose run throws still ends its task, instead of leaving it running with nobody to end it.
        {"run throws", [](auto) -> Result<TeamAgentSnapshot> { throw std::runtime_error("thread"); },
         {"running", "blocked"}, "FAILED", std::string(kTeamsWorkerStopped)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreStandIn store;
        store.run = c.run;
        run_delegated_team_task(testing::sample_team_task_request(), store.steps());
        EXPECT_EQ(store.transitions, c.transitions);
        // The last entry belongs to the final transition; the one for "running" carries no reason.
        EXPECT_EQ(store.blocked_reasons.back(), c.blocked_reason);
        EXPECT_EQ(store.outcomes, std::vector<std::string>{c.outcome});
        // Fatal, because the lines below index both events.
        ASSERT_EQ(store.events.size(), 2u);
        EXPECT_EQ(store.events[0].state, "running");
        EXPECT_EQ(store.events[1].state, c.transitions[1]);
        EXPECT_EQ(store.events[1].ledger_error, std::nullopt);
    }
}

TEST(TeamsWorker, ALedgerFailureIsToldInTheEventOnly) {
    const std::string ledger = "Teams outcome ledger coordination is unavailable.";
    for (bool run_failed : {false, true}) {
        SCOPED_TRACE(run_failed);
        StoreStandIn store;
        store.ledger_error = ledger;
        if (run_failed) store.run = [](auto) -> Result<TeamAgentSnapshot> { return fail(kRunBroke); };
        run_delegated_team_task(testing::sample_team_task_request(), store.steps());
        ASSERT_EQ(store.events.size(), 2u);
        const auto& last = store.events[1];
        EXPECT_EQ(last.state, run_failed ? "blocked" : "done");
        EXPECT_EQ(last.ledger_error, ledger);
        // The expected sentence depends on how the run ended, and the ledger's own text is
        // appended to it. With run_failed false it starts "Work completed, but" and the state is
        // still "done".
        EXPECT_EQ(last.document.teams[0].execution.detail,
                  (run_failed ? "Work failed, and its outcome ledger entry could not be saved: "
                              : "Work completed, but its outcome ledger entry could not be saved: ") +
                      ledger);
        EXPECT_EQ(last.document.teams[1].execution.detail, "other");
        EXPECT_EQ(store.state.teams[0].execution.detail, "");  // nothing written back
    }
}

// A transition that fails ends the worker with no further step and no event for it.
TEST(TeamsWorker, AFailedTransitionEndsTheWorker) {
    struct Case {
        std::string failing;
        bool run_fails;
        int runs;
        std::size_t events;
    };
    // Refusing "running" stops the worker before the run: 0 runs, 0 events. Refusing "done" or
    // "blocked" comes after the run, so there is 1 run and 1 event, the "running" one sent
    // earlier.
    const Case cases[] = {{"running", false, 0, 0}, {"done", false, 1, 1}, {"blocked", true, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        StoreStandIn store;
        store.failing_transition = c.failing;
        // "blocked" is requested only when the run fails, so that case needs a failing runner to
        // reach the refused transition.
        if (c.run_fails) store.run = [](auto) -> Result<TeamAgentSnapshot> { return fail(kRunBroke); };
        run_delegated_team_task(testing::sample_team_task_request(), store.steps());
        EXPECT_EQ(store.runs, c.runs);
        // Holds in all three cases: the worker either never reaches finish or leaves it at the
        // refused transition, before the outcome is noted.
        EXPECT_TRUE(store.outcomes.empty());
        EXPECT_EQ(store.events.size(), c.events);
    }
}

}  // namespace
}  // namespace orvel
