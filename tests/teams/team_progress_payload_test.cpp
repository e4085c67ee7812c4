// The progress event carries the whole document, written from the texts kept
// for each team: whatever was written before, it is the text the records give
// when written member by member.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/json_record_writer.h"
#include "teams/dispatch_authorities.h"
#include "teams/team_task_execution.h"
#include "teams/team_task_request_fixture.h"
#include "teams/teams_state.h"
#include "test_paths.h"

namespace orvel {
namespace {

// A file that cannot be opened gives an empty text and no error here, so a wrong name shows only
// in the decoding that follows.
std::string payload_fixture_text(std::string_view name) {
    std::ifstream in(std::string(ORVEL_TEAMS_FIXTURES) + "/" + std::string(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The record type is named at each call, because it cannot be deduced through std::function from a
// lambda or a function template.
template <class Record>
std::string records_text(const std::vector<Record>& records, const std::function<std::string(const Record&)>& write) {
    std::vector<std::string> texts;
    for (const auto& record : records) texts.push_back(write(record));
    return json_array_text(texts);
}

// The document as each record writes itself, with no text kept from before.
std::string document_member_by_member(const TeamsState& state) {
    // The keys are spelled out in their output order, since the comparison below is between whole
    // texts.
    const auto authority = [](const TeamDispatchAuthority& a) {
        return JsonRecordWriter()
            .text("runtimeKind", a.runtime_kind)
            .boolean("remote", a.remote)
            .boolean("approvalsDisabled", a.approvals_disabled)
            .boolean("sandboxDisabled", a.sandbox_disabled)
            .boolean("hookReviewDisabled", a.hook_review_disabled)
            .finish();
    };
    // raw() puts in text that is JSON already, so an absent intake has to be handed over as the
    // word null. The order of the calls is the order of the members in the expected text.
    return JsonRecordWriter()
        .unsigned_integer("schemaVersion", state.schema_version)
        .optional_text("activeTeamId", state.active_team_id)
        .raw("intake", state.intake ? write_teams_record(*state.intake) : "null")
        .raw("teams", records_text<TeamRecord>(state.teams, write_teams_record<TeamRecord>))
        .raw("outcomeLedger", write_teams_record(state.outcome_ledger))
        .raw("dispatchAuthorities", records_text<TeamDispatchAuthority>(state.dispatch_authorities, authority))
        .raw("dispatchAcknowledgments",
             records_text<HostDispatchAcknowledgment>(state.dispatch_acknowledgments,
                                                  write_teams_record<HostDispatchAcknowledgment>))
        .finish();
}

// Each state follows from the one before it under the same team ids, so a text
// kept for a team's earlier content would show.
TEST(TeamsProgressPayload, IsTheDocumentWrittenMemberByMember) {
    // The steps index into the stored document without checks: it needs a first team with at least
    // one seat, one snapshot and two delegations.
    auto state = *decode_teams_state_text(payload_fixture_text("object_team.stored.json"));
    struct Step {
        const char* name;
        std::function<void(TeamsState&)> change;
        // Goes into the payloads of this one step; the change itself stays in the state for the
        // steps after it.
        std::optional<std::string> ledger_error;
    };
    // Positions matter, as the changes add up. The copy is teams[1] until the swap puts it first;
    // from then on teams[1] is the stored team, which loses its snapshots and is then removed,
    // leaving the copy alone.
    const Step steps[] = {
        {"as stored", [](TeamsState&) {}, std::nullopt},
        {"a copy of the team under another id", [](TeamsState& s) {
             auto team = s.teams[0];
             team.team_id = "team.beta";
             // Each snapshot names its team too, so the id is changed in both places.
             for (auto& snapshot : team.snapshots) snapshot.team_id = team.team_id;
             s.teams.push_back(std::move(team));
         }, std::nullopt},
        {"a snapshot filed first", [](TeamsState& s) {
             auto snapshot = s.teams[0].snapshots[0];
             snapshot.snapshot_id = "snap.2";
             // The new snapshot was copied out beforehand, so inserting at the front of the same
             // list cannot disturb it.
             auto& snapshots = s.teams[0].snapshots.edit();
             snapshots.insert(snapshots.begin(), snapshot);
         }, std::nullopt},
        {"a delegation running", [](TeamsState& s) {
             s.teams[0].delegations[1].state = "running";
             s.teams[0].delegations[1].started_at = "2026-12-02T00:00:00.000Z";
         }, std::nullopt},
        {"a seat renamed", [](TeamsState& s) { s.teams[1].agents[0].name = "Renamed"; }, std::nullopt},
        {"the detail with a ledger failure", [](TeamsState& s) { s.teams[0].execution.detail = "Kept \"quoted\"."; },
         "The ledger is full."},
        {"the teams in the other order", [](TeamsState& s) { std::swap(s.teams[0], s.teams[1]); }, std::nullopt},
        {"a snapshot dropped", [](TeamsState& s) { s.teams[1].snapshots.edit().clear(); }, std::nullopt},
        {"a team removed", [](TeamsState& s) { s.teams.pop_back(); }, std::nullopt},
    };
    const auto request = testing::sample_team_task_request();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = state;
        step.change(state);
        // The state does not change between the three words, so the second and third payloads show
        // whether anything kept from the first gives the same text.
        for (const auto* word : {"running", "done", "blocked"}) {
            const auto payload = delegation_progress_payload(request, word, state, step.ledger_error);
            ASSERT_TRUE(payload.has_value()) << payload.error();
            // The payload is given the state as it is, while the expected text attaches the
            // authorities first: the payload has to add them itself.
            const auto expected = JsonRecordWriter()
                                      .text("teamId", request.team_id)
                                      .text("agentId", request.agent_id)
                                      .text("taskId", request.task_id)
                                      .text("state", word)
                                      .raw("teamsState", document_member_by_member(attach_dispatch_authorities(state)))
                                      .optional_text("ledgerError", step.ledger_error)
                                      .finish();
            EXPECT_TRUE(*payload == expected) << *payload << "\n" << expected;
        }
        // The step before is written as it was: changing a copy left it alone.
        EXPECT_EQ(*encode_teams_state(before), document_member_by_member(before));
    }
}

}  // namespace
}  // namespace orvel
