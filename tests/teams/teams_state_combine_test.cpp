#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "teams/teams_commands_fixture.h"
#include "teams/teams_state.h"
#include "teams/teams_state_store.h"

namespace orvel {
namespace {

using nlohmann::json;

json combine_seat(std::string id) {
    return {{"agentId", id},
            {"name", "Seat " + id},
            {"role",
             {{"roleId", "role"}, {"title", "Builder"}, {"mission", ""}, {"allowedActions", json::array()},
              {"requiredProof", json::array({"diff"})}}},
            {"runtimeId", "codex"},
            {"runtimeLabel", "Codex"},
            {"modelId", "gpt-x"},
            {"modelLabel", "GPT X"}};
}

json combine_delegation(std::string seat_id, std::string state, std::string task = "") {
    return {{"taskId", task.empty() ? "task." + seat_id : task},
            {"agentId", seat_id},
            {"title", state == "idle" ? "" : "Work"},
            {"state", state},
            {"assignedAt", nullptr},
            {"startedAt", nullptr},
            {"finishedAt", nullptr},
            {"blockedReason", nullptr}};
}

json combine_snapshot(std::string seat_id) {
    return {{"snapshotId", "snap." + seat_id},
            {"teamId", "team.1"},
            {"agentId", seat_id},
            {"taskId", "task." + seat_id},
            {"summary", {{"status", "done"}, {"outcome", "Done"}, {"keyFindings", json::array()},
                         {"openQuestions", json::array()}}},
            {"receipts", json::array()},
            {"createdAt", "2026-12-01T00:01:00.000Z"}};
}

json combine_team(json seats, json delegations, json snapshots = json::array()) {
    return {{"teamId", "team.1"},
            {"name", "Team"},
            {"packId", "pack"},
            {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
            {"agents", seats},
            {"delegations", delegations},
            {"snapshots", snapshots},
            {"execution", {{"connected", false}, {"detail", "Idle."}}},
            {"createdAt", "2026-12-01T00:00:00.000Z"},
            {"updatedAt", "2026-12-01T00:00:00.000Z"}};
}

TeamsState combine_document(json teams) {
    return *decode_teams_state({{"schemaVersion", 1}, {"teams", teams}});
}

// The save combine: stored work of seats still present, an idle delegation for an
// added seat (keeping the page's task id when it sent one), nothing of removed seats.
TEST(TeamsStateCombine, SeatsComeFromThePageTheirWorkFromTheStore) {
    const auto stored = combine_document(json::array(
        {combine_team(json::array({combine_seat("a"), combine_seat("b")}),
              json::array({combine_delegation("a", "done"), combine_delegation("b", "running")}),
              json::array({combine_snapshot("a"), combine_snapshot("b")}))}));
    struct Case {
        std::string_view name;
        json incoming_seats;
        json incoming_delegations;
        std::vector<std::pair<std::string, std::string>> delegations;  // seat, state
        std::vector<std::string> snapshot_seats;
    };
    const Case cases[] = {
        {"unchanged seats, page's delegation edits ignored", json::array({combine_seat("a"), combine_seat("b")}),
         json::array({combine_delegation("a", "idle"), combine_delegation("b", "idle")}),
         {{"a", "done"}, {"b", "running"}}, {"a", "b"}},
        {"seat added", json::array({combine_seat("a"), combine_seat("b"), combine_seat("c")}), json::array(),
         {{"a", "done"}, {"b", "running"}, {"c", "idle"}}, {"a", "b"}},
        {"seat removed", json::array({combine_seat("b")}), json::array(), {{"b", "running"}}, {"b"}},
        {"every seat replaced", json::array({combine_seat("c")}), json::array({combine_delegation("c", "running", "task.page")}),
         {{"c", "idle"}}, {}},
    };
    for (const auto& c : cases) {
        const auto combined = reconcile_teams_state(combine_document(json::array({combine_team(c.incoming_seats, c.incoming_delegations)})), stored);
        const auto& out = combined.teams.at(0);
        std::vector<std::pair<std::string, std::string>> delegations;
        for (const auto& d : out.delegations) delegations.emplace_back(d.agent_id, d.state);
        std::vector<std::string> snapshot_seats;
        for (const auto& s : out.snapshots) snapshot_seats.push_back(s.agent_id);
        EXPECT_EQ(delegations, c.delegations) << c.name;
        EXPECT_EQ(snapshot_seats, c.snapshot_seats) << c.name;
        EXPECT_TRUE(validate_teams_state(combined).has_value()) << c.name;
    }
    // The added seat's delegation is a whole idle one; the page's task id is kept when it sent one.
    const auto added = reconcile_teams_state(
        combine_document(json::array({combine_team(json::array({combine_seat("a"), combine_seat("b"), combine_seat("c")}),
                                   json::array({combine_delegation("c", "running", "task.page")}))})),
        stored);
    EXPECT_EQ(json::parse(write_teams_record(added.teams.at(0).delegations.at(2))),
              combine_delegation("c", "idle", "task.page"));
    const auto generated = reconcile_teams_state(
        combine_document(json::array({combine_team(json::array({combine_seat("a"), combine_seat("b"), combine_seat("c")}), json::array())})), stored);
    EXPECT_TRUE(generated.teams.at(0).delegations.at(2).task_id.starts_with("task."));
}

class TeamsStateCombineCommands : public testing::TeamsCommandsTest {};

// Removing a seat that returned a snapshot used to fail every later save of the account.
TEST_F(TeamsStateCombineCommands, RemovingASeatWithASnapshotLeavesLaterSavesWorking) {
    workspace.sign_in(5);
    auto state = call("read_teams_state");
    // A new team is stored as sent, its snapshot included.
    state["teams"] = json::array({combine_team(json::array({combine_seat("a"), combine_seat("b")}),
                                       json::array({combine_delegation("a", "idle"), combine_delegation("b", "done")}),
                                       json::array({combine_snapshot("b")}))});
    state["activeTeamId"] = "team.1";
    auto saved = call("save_teams_state", {{"state", state}});
    ASSERT_EQ(saved["teams"][0]["snapshots"].size(), 1u);

    saved["teams"][0]["agents"] = json::array({combine_seat("a")});
    saved = call("save_teams_state", {{"state", saved}});
    EXPECT_EQ(saved["teams"][0]["snapshots"], json::array());
    EXPECT_EQ(saved["teams"][0]["delegations"], json::array({combine_delegation("a", "idle")}));

    // A seat added by a later save can be dispatched: it has its idle delegation.
    saved["teams"][0]["agents"].push_back(combine_seat("c"));
    saved = call("save_teams_state", {{"state", saved}});
    ASSERT_EQ(saved["teams"][0]["delegations"].size(), 2u);
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["agentId"], "c");
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["state"], "idle");
    EXPECT_EQ(call("read_teams_state"), saved);
}

}  // namespace
}  // namespace orvel
