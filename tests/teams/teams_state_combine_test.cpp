/*
 * Checks how a Teams document sent by the page is merged with the stored one, first by calling
 * reconcile_teams_state on decoded documents, then through the read_teams_state and
 * save_teams_state commands on a workspace database. The combine_* builders derive ids from the
 * seat id, so a seat, its delegation and its snapshot refer to one another without extra wiring.
 * The table of save cases follows one path: store a document for an account, sign in to it, read
 * it, edit a copy of the reply, save that, and compare the result with the first read and with a
 * fresh one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "teams/teams_commands_fixture.h"
#include "teams/teams_state.h"
#include "teams/teams_state_store.h"

namespace orvel {
namespace {

using nlohmann::json;

// Only the id and the name vary between seats: "a" gives agentId "a" and name "Seat a". The roleId
// "role" and the runtime and model ids are also what the ledger entry further down uses for seat
// "a".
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

// Without a task the id is derived from the seat, so "a" gets "task.a", the id that
// combine_snapshot("a") names too. An idle delegation has an empty title and any other state has
// "Work". The times stay null even for "done", which keeps expected values simple to build.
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

// The teamId is fixed to "team.1", the id combine_team gives. A team stored under another id has
// to overwrite it in its snapshots, as the new team case does.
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

// Seats, delegations and snapshots are placed as given and not matched against each other. The
// tests rely on that to send seats without delegations, as a page does after adding one.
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

// Dereferences the decoded result without checking it, so the teams passed in must be ones that
// decode.
TeamsState combine_document(json teams) {
    return *decode_teams_state({{"schemaVersion", 1}, {"teams", teams}});
}

// The save combine: stored work of seats still present, an idle delegation for an
// added seat (keeping the page's task id when it sent one), nothing of removed seats.
TEST(TeamsStateCombine, SeatsComeFromThePageTheirWorkFromTheStore) {
    // The shared stored side of every case: "a" is done, "b" is running, and both have a snapshot.
    // Neither state is idle, so work that was reset instead of kept shows up in the comparison.
    const auto stored = combine_document(json::array(
        {combine_team(json::array({combine_seat("a"), combine_seat("b")}),
              json::array({combine_delegation("a", "done"), combine_delegation("b", "running")}),
              json::array({combine_snapshot("a"), combine_snapshot("b")}))}));
    // The incoming fields are what the page sends, and the last two are what the combine must
    // yield. Order counts, because the vectors are compared element by element.
    struct Case {
        std::string_view name;
        json incoming_seats;
        json incoming_delegations;
        std::vector<std::pair<std::string, std::string>> delegations;  // seat, state
        std::vector<std::string> snapshot_seats;
    };
    // In the last case the page sends only seat "c", already "running". The store knows no work
    // for "c", so it comes out "idle", and nothing of "a" or "b" remains. In the removal case no
    // delegation is sent at all, yet "b" is still "running" because its state is taken from the
    // store.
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
        // No case sends snapshots, since combine_team defaults them to an empty array, so a
        // snapshot in the result can only come from the stored side.
        const auto combined = reconcile_teams_state(combine_document(json::array({combine_team(c.incoming_seats, c.incoming_delegations)})), stored);
        const auto& out = combined.teams.at(0);
        std::vector<std::pair<std::string, std::string>> delegations;
        // Reduced to seat and state; task ids and the remaining fields are compared after the
        // loop.
        for (const auto& d : out.delegations) delegations.emplace_back(d.agent_id, d.state);
        std::vector<std::string> snapshot_seats;
        for (const auto& s : out.snapshots) snapshot_seats.push_back(s.agent_id);
        EXPECT_EQ(delegations, c.delegations) << c.name;
        EXPECT_EQ(snapshot_seats, c.snapshot_seats) << c.name;
        // Matching lists are not enough: the combined document must also pass validation as a
        // whole.
        EXPECT_TRUE(validate_teams_state(combined).has_value()) << c.name;
    }
    // The added seat's delegation is a whole idle one; the page's task id is kept when it sent one.
    const auto added = reconcile_teams_state(
        combine_document(json::array({combine_team(json::array({combine_seat("a"), combine_seat("b"), combine_seat("c")}),
                                   json::array({combine_delegation("c", "running", "task.page")}))})),
        stored);
    // Index 2 is "c", after "a" and "b". Comparing the written record covers all its fields: the
    // sent "running" and "Work" must have become "idle" and an empty title, while "task.page"
    // survives.
    EXPECT_EQ(json::parse(write_teams_record(added.teams.at(0).delegations.at(2))),
              combine_delegation("c", "idle", "task.page"));
    const auto generated = reconcile_teams_state(
        combine_document(json::array({combine_team(json::array({combine_seat("a"), combine_seat("b"), combine_seat("c")}), json::array())})), stored);
    // With no delegation sent for "c" the id is made up by the combine, so only its prefix is
    // fixed here.
    EXPECT_TRUE(generated.teams.at(0).delegations.at(2).task_id.starts_with("task."));
}

class TeamsStateCombineCommands : public testing::TeamsCommandsTest {};

// Removing a seat that returned a snapshot used to fail every later save of the account.
TEST_F(TeamsStateCombineCommands, RemovingASeatWithASnapshotLeavesLaterSavesWorking) {
    workspace.sign_in(5);
    // Editing the reply of a read, rather than building a document from nothing, keeps the fields
    // this test does not touch as the command returned them.
    auto state = call("read_teams_state");
    // A new team is stored as sent, its snapshot included.
    state["teams"] = json::array({combine_team(json::array({combine_seat("a"), combine_seat("b")}),
                                       json::array({combine_delegation("a", "idle"), combine_delegation("b", "done")}),
                                       json::array({combine_snapshot("b")}))});
    state["activeTeamId"] = "team.1";
    auto saved = call("save_teams_state", {{"state", state}});
    // Stops here if the snapshot was not stored, because the removal below would then have nothing
    // to drop and would pass for no reason.
    ASSERT_EQ(saved["teams"][0]["snapshots"].size(), 1u);

    // Only the seat list changes. The delegation and the snapshot of "b" are still in the document
    // that is sent, so it is the save that has to drop them.
    saved["teams"][0]["agents"] = json::array({combine_seat("a")});
    saved = call("save_teams_state", {{"state", saved}});
    EXPECT_EQ(saved["teams"][0]["snapshots"], json::array());
    EXPECT_EQ(saved["teams"][0]["delegations"], json::array({combine_delegation("a", "idle")}));

    // A seat added by a later save can be dispatched: it has its idle delegation.
    saved["teams"][0]["agents"].push_back(combine_seat("c"));
    // The sent document holds a seat "c" but no delegation for it, so the second one counted below
    // was added by the save.
    saved = call("save_teams_state", {{"state", saved}});
    ASSERT_EQ(saved["teams"][0]["delegations"].size(), 2u);
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["agentId"], "c");
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["state"], "idle");
    // The reply of a save must equal the next read, so that a caller can go on editing from the
    // reply.
    EXPECT_EQ(call("read_teams_state"), saved);
}

// A host without ssh is written as an explicit null, not left out. Both branches are wrapped in
// json because a string and a nullptr have no common type for the conditional.
json combine_acknowledgment(std::string key, std::string label, std::optional<std::string> ssh_host) {
    return {{"schemaVersion", 1}, {"hostKey", key}, {"hostLabel", label}, {"sshHost", ssh_host ? json(*ssh_host) : json(nullptr)},
            {"acknowledgedAt", "2026-12-01T00:00:00.000Z"}};
}

// What the core owns comes from the stored document whatever the page sends; the
// page's own fields, and teams it adds, come from the page.
TEST_F(TeamsStateCombineCommands, TheStoredSideWinsThroughTheSaveCommand) {
    json stored_team = combine_team(json::array({combine_seat("a"), combine_seat("b")}),
                                    json::array({combine_delegation("a", "done"), combine_delegation("b", "idle")}),
                                    json::array({combine_snapshot("a")}));
    // Differs from the disconnected default of combine_team, so a save that took the page's
    // execution state would be visible.
    stored_team["execution"] = {{"connected", true}, {"detail", "The latest delegated work returned a typed snapshot."}};
    // The task and snapshot ids are those the builders derive for seat "a", so the entry refers to
    // work that the stored team really contains.
    json entry = {{"schemaVersion", 1}, {"entryId", "outcome.1"}, {"teamId", "team.1"}, {"agentId", "a"},
                  {"roleId", "role"}, {"runtimeId", "codex"}, {"runtimeKind", "codex"}, {"modelId", "gpt-x"},
                  {"taskId", "task.a"}, {"taskTitle", "Builder task"}, {"outcome", "SUCCEEDED"},
                  {"finishedAt", "2026-12-01T00:01:00.000Z"}, {"retryCount", 0}, {"snapshotId", "snap.a"},
                  {"receiptCount", 0}};
    const json stored_document = {
        {"schemaVersion", 1},
        {"activeTeamId", "team.1"},
        {"teams", json::array({stored_team})},
        {"outcomeLedger", {{"schemaVersion", 1}, {"entries", json::array({entry})}}},
        {"dispatchAcknowledgments", json::array({combine_acknowledgment("local", "This computer", std::nullopt),
                                                 combine_acknowledgment("ssh:box", "Box", "box")})}};

    // `edit` changes a copy of the account's first read. `check` gets the save's reply and that
    // unedited read, so both sides have passed through the same command encoding.
    struct Case {
        std::string_view name;
        std::function<void(json&)> edit;
        std::function<void(const json& saved, const json& stored)> check;
    };
    // Builds a check that one field of the first team is unchanged. The inner lambda holds its own
    // string, because it outlives the call and a view would depend on the caller's text.
    const auto same = [](std::string_view key) {
        return [key = std::string(key)](const json& saved, const json& stored) {
            EXPECT_EQ(saved["teams"][0][key], stored["teams"][0][key]) << key;
        };
    };
    const Case cases[] = {
        {"an empty incoming ledger", [](json& s) { s["outcomeLedger"]["entries"] = json::array(); },
         [](const json& saved, const json& stored) { EXPECT_EQ(saved["outcomeLedger"], stored["outcomeLedger"]); }},
        {"a forged ledger entry",
         [&](json& s) {
             // The copy differs from the stored entry only in its id, so a merge by entryId would
             // let it in; the ledger must come from the store as a whole.
             auto forged = entry;
             forged["entryId"] = "outcome.forged";
             s["outcomeLedger"]["entries"].push_back(forged);
         },
         [](const json& saved, const json& stored) { EXPECT_EQ(saved["outcomeLedger"], stored["outcomeLedger"]); }},
        {"a changed delegation state", [](json& s) { s["teams"][0]["delegations"][1]["state"] = "running"; },
         same("delegations")},
        {"a snapshot placed in a stored team", [](json& s) { s["teams"][0]["snapshots"].push_back(combine_snapshot("b")); },
         same("snapshots")},
        {"a changed execution state", [](json& s) { s["teams"][0]["execution"] = {{"connected", false}, {"detail", "x"}}; },
         same("execution")},
        {"the page's own fields",
         [](json& s) {
             s["teams"][0]["name"] = "Renamed";
             // The stored document has "team.1" active, so a null that comes back shows the page's
             // choice was taken and not replaced by the stored one.
             s["activeTeamId"] = nullptr;
         },
         [](const json& saved, const json&) {
             EXPECT_EQ(saved["teams"][0]["name"], "Renamed");
             EXPECT_EQ(saved["activeTeamId"], nullptr);
         }},
        {"a new team",
         [](json& s) {
             // The store has no "team.2" to take work from, so its "done" delegation and its
             // snapshot are kept as sent. A seat added to a stored team would have been given an
             // idle delegation instead.
             auto added = combine_team(json::array({combine_seat("a")}), json::array({combine_delegation("a", "done")}),
                                       json::array({combine_snapshot("a")}));
             added["teamId"] = "team.2";
             added["snapshots"][0]["teamId"] = "team.2";
             s["teams"].push_back(added);
         },
         [](const json& saved, const json&) {
             ASSERT_EQ(saved["teams"].size(), 2u);
             EXPECT_EQ(saved["teams"][1]["delegations"], json::array({combine_delegation("a", "done")}));
             EXPECT_EQ(saved["teams"][1]["snapshots"].size(), 1u);
         }},
        {"a removed acknowledgment", [](json& s) { s["dispatchAcknowledgments"].erase(0); },
         [](const json& saved, const json& stored) {
             // The erased entry is the first one, and it must return to the same position, as
             // arrays compare in order.
             EXPECT_EQ(saved["dispatchAcknowledgments"], stored["dispatchAcknowledgments"]);
         }},
        {"another label for a stored host", [](json& s) { s["dispatchAcknowledgments"][1]["hostLabel"] = "Renamed box"; },
         [](const json& saved, const json& stored) {
             EXPECT_EQ(saved["dispatchAcknowledgments"], stored["dispatchAcknowledgments"]);
         }},
        {"a new host",
         [](json& s) {
             // Two changes at once: "local" is gone and the new host stands before "ssh:box".
             s["dispatchAcknowledgments"] =
                 json::array({combine_acknowledgment("ssh:new", "New", "new"), s["dispatchAcknowledgments"][1]});
         },
         [](const json& saved, const json& stored) {
             // The stored hosts come first in their stored order and new ones follow, giving
             // local, ssh:box, ssh:new whatever order the page used.
             auto expected = stored["dispatchAcknowledgments"];
             expected.push_back(combine_acknowledgment("ssh:new", "New", "new"));
             EXPECT_EQ(saved["dispatchAcknowledgments"], expected);
         }},
    };
    // Incremented before use, so the cases run under account.11, account.12 and so on. Each has
    // its own row, and no edit carries over into the next case.
    std::int64_t account = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owner = "account." + std::to_string(++account);
        // Seeds through the store function and not the save command, so the starting document has
        // not been through the combine under test. The owner text must match the account signed in
        // next, or the read would find nothing.
        ASSERT_TRUE(store_teams_state(workspace.db(), owner, *decode_teams_state(stored_document)).has_value());
        workspace.sign_in(account);
        const auto stored = call("read_teams_state");
        auto incoming = stored;
        c.edit(incoming);
        const auto saved = call("save_teams_state", {{"state", incoming}});
        c.check(saved, stored);
        // The reply alone could be right while the row is not, so the document is read back as
        // well.
        EXPECT_EQ(call("read_teams_state"), saved);
    }

    // Refused saves leave the stored text as it was.
    const auto stored_text = [&] {
        // Reads the raw column, so even a rewrite that decodes to the same document would be
        // noticed. `account` still holds the number of the last case.
        return workspace.db()
            .query_scalar<std::string>("SELECT state_json FROM teams_state WHERE owner_account_ref = ?1",
                                       "account." + std::to_string(account))
            .value();
    };
    const auto before = stored_text();
    auto too_many = call("read_teams_state");
    too_many["teams"] = json::array();
    // The ids run from team.0 to team.32 and are all different, so the refusal is about the count
    // and not about a duplicate.
    for (int i = 0; i < 33; ++i) {
        auto extra = combine_team(json::array(), json::array());
        extra["teamId"] = "team." + std::to_string(i);
        too_many["teams"].push_back(extra);
    }
    EXPECT_EQ(refusal("save_teams_state", {{"state", too_many}}), "Teams state contains too many teams.");
    // Here `teams` has the wrong type, so the refusal comes from reading the arguments and names
    // the argument and the command.
    EXPECT_EQ(refusal("save_teams_state", {{"state", {{"schemaVersion", 1}, {"teams", "none"}}}}),
              "invalid args `state` for command `save_teams_state`: invalid type: string \"none\", expected a sequence");
    EXPECT_EQ(stored_text(), before);
}

// A fresh account reads the default document with the twelve authorities and
// nothing is written for it.
TEST_F(TeamsStateCombineCommands, AFreshAccountReadsTheDefaultDocumentAndStoresNothing) {
    workspace.sign_in(5);
    const auto reply = harness.call("read_teams_state", "{}");
    ASSERT_FALSE(reply.is_error) << reply.json;
    auto document = json::parse(reply.json);
    EXPECT_EQ(document["dispatchAuthorities"].size(), 12u);
    // Checked by count above and then cleared, because the empty state encodes with no authorities
    // and the comparison would fail on them.
    document["dispatchAuthorities"] = json::array();
    EXPECT_EQ(document, json::parse(*encode_teams_state(empty_teams_state())));
    // The query needs the table to exist, so this shows a table without rows and not a missing
    // one.
    EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_state").value(), 0);
}

}  // namespace
}  // namespace orvel
