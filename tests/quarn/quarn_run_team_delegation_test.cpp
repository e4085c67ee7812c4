/*
 * Runs one delegated team task at a time through run_delegated_team_task and checks what reaches
 * the state document, the ledger and the progress events. TeamsStandIn plays all four services: a
 * test sets the work result or a failure on it, passes services() in, then reads the vectors its
 * lambdas filled. The order checked is: running saved and announced, work run, final state saved,
 * outcome recorded, final event sent.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/runtime/team_delegation_worker.h"

namespace orvel {
namespace {

using nlohmann::json;

// Stand-ins for the team dispatch: a state document, a ledger and the events sent.
struct TeamsStandIn {
    json state = {{"teams", json::array({{{"teamId", "t1"}, {"execution", {{"detail", ""}, {"connected", true}}}},
                                         {{"teamId", "t2"}, {"execution", {{"detail", "other"}, {"connected", false}}}}})}};
    std::vector<std::string> states;
    std::vector<std::string> outcomes;
    struct Event {
        std::string state;
        json document;
        std::optional<std::string> message;
    };
    std::vector<Event> events;
    std::optional<std::string> fail_update_at;  // state whose update fails
    std::optional<std::string> ledger_error;
    Result<TeamWorkResult> work = TeamWorkResult{};

    std::shared_ptr<const TeamDelegationServices> services() {
        auto out = std::make_shared<TeamDelegationServices>();
        out->update_task_status = [this](const TeamTaskIds&, const std::string& next, const std::optional<TeamWorkResult>&,
                                         const std::optional<std::string>&) -> Result<TeamsStateDocument> {
            // An unset fail_update_at equals no string, so updates succeed by default. A failing
            // update returns before the push, so states lists only what was saved.
            if (fail_update_at == next) return fail("The selected team no longer exists.");
            states.push_back(next);
            return state;
        };
        out->run_task_runtime = [this](const TeamTaskRequest&) { return work; };
        out->record_outcome = [this](const TeamTaskIds&, const std::string& outcome, const std::optional<TeamWorkResult>&,
                                     const std::optional<std::string>&) -> Result<TeamsStateDocument> {
            if (ledger_error) return fail(*ledger_error);
            outcomes.push_back(outcome);
            return state;
        };
        out->emit_progress = [this](const TeamTaskIds&, const std::string& next, const TeamsStateDocument& document,
                                    const std::optional<std::string>& message) {
            events.push_back({next, document, message});
        };
        return out;
    }
};

// The final state tells whether the work call returned a result, not whether the work went well: a
// result with status failed still ends in done, and only its ledger label says FAILED. An error
// from run_task_runtime is what leads to blocked.
TEST(QuarnTeamDelegationTest, WorkOutcomesMapToStatesAndLedgerLabels) {
    struct Case {
        const char* name;
        Result<TeamWorkResult> work;
        std::vector<std::string> states;
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {"done", TeamWorkResult{"done"}, {"running", "done"}, {"SUCCEEDED"}},
        {"snapshot failed", TeamWorkResult{"failed"}, {"running", "done"}, {"FAILED"}},
        {"no status", TeamWorkResult{std::nullopt}, {"running", "done"}, {"UNKNOWN"}},
        {"work error", fail("runtime broke"), {"running", "blocked"}, {"FAILED"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeamsStandIn teams;
        teams.work = c.work;
        run_delegated_team_task({{"t1", "s1", "k1"}, json::object(), teams.services()});
        EXPECT_EQ(teams.states, c.states);
        EXPECT_EQ(teams.outcomes, c.outcomes);
        ASSERT_EQ(teams.events.size(), 2u);
        EXPECT_EQ(teams.events[0].state, "running");
        EXPECT_EQ(teams.events[1].state, c.states[1]);
        EXPECT_FALSE(teams.events[1].message);
    }
}

TEST(QuarnTeamDelegationTest, LedgerFailureIsReportedInTheEventOnly) {
    for (bool work_failed : {false, true}) {
        TeamsStandIn teams;
        teams.ledger_error = "Teams outcome ledger coordination is unavailable.";
        if (work_failed) teams.work = fail("runtime broke");
        run_delegated_team_task({{"t1", "s1", "k1"}, json::object(), teams.services()});
        ASSERT_EQ(teams.events.size(), 2u);
        const auto& last = teams.events[1];
        EXPECT_EQ(last.state, work_failed ? "blocked" : "done");
        EXPECT_EQ(last.message.value_or(""), "Teams outcome ledger coordination is unavailable.");
        // Index 0 is t1, the team named in the task ids. The note goes into its detail in the
        // document sent with the event, while t2 must keep its own text.
        EXPECT_EQ(last.document["teams"][0]["execution"]["detail"],
                  std::string(work_failed ? "Work failed, and its outcome ledger entry could not be saved: "
                                          : "Work completed, but its outcome ledger entry could not be saved: ") +
                      "Teams outcome ledger coordination is unavailable.");
        EXPECT_EQ(last.document["teams"][1]["execution"]["detail"], "other");
        EXPECT_EQ(teams.state["teams"][0]["execution"]["detail"], "");  // nothing written back
    }
}

// The ledger is written only after the final state is saved, so outcomes stays empty in all three
// cases. Failing at running stops before any event; failing at done or blocked leaves just the
// running event.
TEST(QuarnTeamDelegationTest, FailedStateUpdateEndsTheJobSilently) {
    for (const char* failing : {"running", "done", "blocked"}) {
        TeamsStandIn teams;
        teams.fail_update_at = failing;
        // Blocked is reached only through a work error, so without this line the update set to
        // fail would never be asked for.
        if (std::string(failing) == "blocked") teams.work = fail("runtime broke");
        run_delegated_team_task({{"t1", "s1", "k1"}, json::object(), teams.services()});
        EXPECT_TRUE(teams.outcomes.empty()) << failing;
        EXPECT_EQ(teams.events.size(), std::string(failing) == "running" ? 0u : 1u) << failing;
    }
}

}  // namespace
}  // namespace orvel
