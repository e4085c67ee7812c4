/*
 * Pins down which error message a broken Teams state yields, which of two errors is reported
 * first, and which edge values still pass. Small builder functions nest into one valid JSON
 * document; each case takes a fresh one, changes it in place and sends it through checked(), which
 * decodes, validates and returns the error text or an empty string. The builders refer to each
 * other by literal id, with seats a and b, task t, snapshot.1 and team alpha, so changing one
 * literal means following it through the rest. Cases share nothing but constant tables and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "teams/teams_state.h"

namespace orvel::teams_state_validation_test {
namespace {

using nlohmann::json;

// The empty mission and allowedActions are accepted, but requiredProof must keep at least one
// item. The empty list is spelled json::array() because an empty brace list would not produce an
// array.
json seat(std::string id) {
    return {{"agentId", id},
            {"name", "Ada"},
            {"role", {{"roleId", "r"}, {"title", "Reviewer"}, {"mission", ""}, {"allowedActions", json::array()},
                      {"requiredProof", {"diff"}}}},
            {"runtimeId", "codex"},
            {"runtimeLabel", "Codex"},
            {"modelId", "gpt-x"},
            {"modelLabel", "GPT"}};
}

// Serves both as a room reviewer and as a synthesis task. The agent must be a seat of the
// surrounding team, so "a" and "b" are valid with team(), while "z" is the unknown seat used in
// breaking cases.
json task_ref(std::string agent) { return {{"agentId", agent}, {"taskId", "t"}}; }

// seatId "a" has to name a seat of the team that holds the room; null is accepted too and leaves
// the interjection without an addressed seat.
json interjection() {
    return {{"interjectionId", "i"}, {"author", "You"},     {"kind", "note"},
            {"body", "Check"},       {"seatId", "a"},       {"createdAt", "2026-12-01T00:00:00.000Z"}};
}

// Depends on team(): snapshot.1 is the snapshot built there and reviewers a and b are its two
// seats. Two reviewers is also the lower limit, so removing one breaks the room.
json room(std::string id) {
    return {{"roomId", id},
            {"artifactSnapshotId", "snapshot.1"},
            {"reviewers", {task_ref("a"), task_ref("b")}},
            {"interjections", {interjection()}},
            {"convenedAt", "2026-12-01T00:00:00.000Z"}};
}

// Blank task, rationale and capacityExplanation pass, so a breaking case has to change something
// else, such as the workload, which is matched with its case: "heavy" is known, "Light" is not.
json assignment(std::string agent) {
    return {{"agentId", agent}, {"task", ""},        {"rationale", ""},        {"workload", "heavy"},
            {"capacityExplanation", ""}, {"resetAt", nullptr}, {"heldUntilReset", false}};
}

// The id is repeated in the snapshot's teamId because a snapshot must belong to the team holding
// it. Seat, room and snapshot ids are the same for alpha and beta, which is valid since they only
// need to be unique within a team. The synthesis lists seat a twice on purpose: batch tasks may
// repeat a seat, room reviewers may not. The extra pair of braces around the snapshot makes it a
// one-element array instead of a bare object.
json team(std::string id) {
    return {{"teamId", id},
            {"name", "Team"},
            {"packId", "pack"},
            {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
            {"agents", {seat("a"), seat("b")}},
            {"delegations", json::array()},
            {"snapshots",
             {{{"snapshotId", "snapshot.1"},
               {"teamId", id},
               {"agentId", "a"},
               {"taskId", "t"},
               {"summary", {{"outcome", "Done"}, {"keyFindings", json::array()}, {"openQuestions", json::array()}}},
               {"receipts", json::array()},
               {"createdAt", "2026-12-01T00:00:00.000Z"}}}},
            {"execution", {{"connected", true}, {"detail", "Idle."}}},
            {"rooms", {room("room")}},
            {"synthesis",
             {{"batchId", "batch"}, {"tasks", {task_ref("a"), task_ref("a")}}, {"requestedAt", "2026-12-01T00:00:00.000Z"},
              {"summary", "All read."}, {"unavailableReason", nullptr}, {"settledAt", "2026-12-01T00:01:00.000Z"}}},
            {"proposal", {{"objective", ""}, {"assignments", {assignment("a")}}, {"createdAt", "2026-12-01T00:00:00.000Z"}}},
            {"createdAt", "2026-12-01T00:00:00.000Z"},
            {"updatedAt", "2026-12-01T00:00:00.000Z"}};
}

// The default outcome SUCCEEDED needs a snapshotId and a null blockedReason, and both are set
// here. A FAILED entry passes with a null reason as well as with a text.
json entry(std::string id, std::string outcome = "SUCCEEDED") {
    return {{"schemaVersion", 1},   {"entryId", id},          {"teamId", "alpha"},      {"agentId", "a"},
            {"roleId", "r"},        {"runtimeId", "codex"},   {"runtimeKind", "codex"}, {"modelId", "gpt-x"},
            {"taskId", "t"},        {"taskTitle", "Task"},    {"outcome", outcome},     {"assignedAt", nullptr},
            {"startedAt", nullptr}, {"finishedAt", "2026-12-01T00:00:00.000Z"},         {"wallTimeMs", 10},
            {"retryCount", 0},      {"blockedReason", nullptr}, {"snapshotId", "snapshot.1"}, {"receiptCount", 1}};
}

// ssh_host is taken as json so that a caller can pass nullptr, as the "local" key does. For
// another machine the key must be "ssh:" followed by the host, trimmed and in lower case.
json acknowledgment(std::string key, json ssh_host) {
    return {{"schemaVersion", 1}, {"hostKey", key}, {"hostLabel", "Box"}, {"sshHost", ssh_host},
            {"acknowledgedAt", "2026-12-01T00:00:00.000Z"}};
}

// Takes json because the window may be null. An unknown text such as "Day" still decodes and is
// rejected only by validation.
json plan(json quota_window) {
    return {{"runtimeId", "codex"}, {"label", "Codex"}, {"included", true}, {"planName", "Pro"},
            {"quotaWindow", quota_window}, {"notes", ""}};
}

// A document that passes every check and touches every one of them.
json valid_document() {
    // Several values sit close to a rule on purpose. The entry ids "outcome.1" and "outcome.1 "
    // differ only by a trailing space and count as distinct; host " Box " matches key "ssh:box"
    // after trimming and lower-casing; both plans share the runtimeId "codex", which is allowed.
    // Tidying these values would drop that coverage.
    return {{"schemaVersion", 1},
            {"activeTeamId", "alpha"},
            {"intake", {{"schemaVersion", 1}, {"runtimes", {plan("week"), plan(nullptr)}}, {"workTypes", json::array()},
                        {"workNotes", ""}}},
            {"teams", {team("alpha"), team("beta")}},
            {"outcomeLedger", {{"schemaVersion", 1}, {"entries", {entry("outcome.1"), entry("outcome.1 ", "FAILED")}}}},
            {"dispatchAcknowledgments", {acknowledgment("local", nullptr), acknowledgment("ssh:box", " Box ")}}};
}

// The copies are identical, ids included. So 65 assignments for seat a also repeat a seat, and
// expecting the size message shows that the count is checked before the single items.
json repeated(const json& element, std::size_t count) {
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(element);
    return out;
}

// An empty string means the document is valid, so one EXPECT_EQ can compare both passing and
// failing cases.
std::string checked(const json& document) {
    auto state = decode_teams_state(document);
    // The prefix keeps a decoding failure from passing as a validation message: a change that
    // breaks decoding makes its case fail visibly.
    if (!state) return "decode: " + state.error();
    auto valid = validate_teams_state(*state);
    return valid ? "" : valid.error();
}

using Change = std::function<void(json&)>;
// The change edits a valid document in place; the message must equal the whole text returned by
// checked(), not just a part of it.
struct Case {
    Change change;
    std::string message;
};

// One breaking document per message, in the order the checks run.
const std::vector<Case>& message_cases() {
    static const std::vector<Case> cases = {
        {[](json& d) { d["schemaVersion"] = 2; }, "Teams state schema version is not supported."},
        {[](json& d) {
             d["teams"] = json::array();
             // The ids t0 to t32 are valid and unique, so only the count is wrong within the
             // teams. The active id "alpha" no longer exists either, but that is checked later.
             for (int i = 0; i < 33; ++i) d["teams"].push_back(team("t" + std::to_string(i)));
         },
         "Teams state contains too many teams."},
        {[](json& d) { d["outcomeLedger"]["schemaVersion"] = 2; }, "Teams outcome ledger schema version is not supported."},
        {[](json& d) { d["outcomeLedger"]["entries"][1]["entryId"] = "outcome.1"; },
         "Teams outcome ledger contains an invalid entry."},
        {[](json& d) { d["outcomeLedger"]["entries"][0]["blockedReason"] = "stopped"; },
         "A successful Teams outcome requires a snapshot and no blocked reason."},
        {[](json& d) {
             d["dispatchAcknowledgments"] = json::array();
             // The old list is cleared first, giving exactly 257 items. Each key fits its host, as
             // in "ssh:h0" with "h0", so no item breaks the matching rule.
             for (int i = 0; i < 257; ++i)
                 d["dispatchAcknowledgments"].push_back(acknowledgment("ssh:h" + std::to_string(i), "h" + std::to_string(i)));
         },
         "Teams state contains too many dispatch acknowledgments."},
        {[](json& d) { d["dispatchAcknowledgments"][1]["acknowledgedAt"] = std::string(65, 't'); },
         "Teams state contains an invalid dispatch acknowledgment."},
        {[](json& d) { d["dispatchAcknowledgments"][1]["hostKey"] = "ssh:Box"; },
         "A dispatch acknowledgment does not match the machine it names."},
        {[](json& d) { d["teams"][1]["teamId"] = "alpha"; }, "Each team must have a unique valid id."},
        {[](json& d) { d["teams"][0]["name"] = "\u3000"; }, "Team names must contain 1 to 120 characters."},
        {[](json& d) { d["teams"][0]["orchestrator"]["identityId"] = "Pellion"; },
         "Pellion is the only Teams orchestrator identity."},
        {[](json& d) { d["teams"][0]["execution"]["detail"] = std::string(501, 'd'); },
         "Teams execution state needs a concise status detail."},
        {[](json& d) {
             auto& agents = d["teams"][0]["agents"];
             // Seats a and b are already present, so 63 more make 65, one above the limit.
             for (int i = 0; i < 63; ++i) agents.push_back(seat("s" + std::to_string(i)));
         },
         "A team cannot contain more than 64 agents."},
        {[](json& d) { d["teams"][0]["agents"][1]["agentId"] = std::string(161, 'a'); },
         "Each agent must have a unique valid id within its team."},
        {[](json& d) { d["teams"][0]["agents"][1]["runtimeId"] = std::string(241, 'r'); },
         "Teams agent identity, role, runtime, and model fields must be present."},
        {[](json& d) { d["teams"][0]["agents"][1]["role"]["requiredProof"] = json::array(); },
         "Every Teams role must require proof."},
        {[](json& d) { d["teams"][0]["snapshots"][0]["agentId"] = "A"; },
         "A Teams snapshot must belong to its team and a known agent."},
        {[](json& d) {
             auto& rooms = d["teams"][0]["rooms"];
             // With the existing room this makes 65. The ids room.0 to room.63 differ from "room",
             // so no duplicate is involved.
             for (int i = 0; i < 64; ++i) rooms.push_back(room("room." + std::to_string(i)));
         },
         "A team cannot hold more than 64 judgment rooms."},
        {[](json& d) { d["teams"][0]["rooms"].push_back(room("room")); }, "Each judgment room must have a unique valid id."},
        {[](json& d) { d["teams"][0]["rooms"][0]["convenedAt"] = " "; },
         "A judgment room must name the typed snapshot it judges and when it was convened."},
        {[](json& d) { d["teams"][0]["rooms"][0]["reviewers"] = repeated(task_ref("a"), 1); },
         "A judgment room needs between 2 and 64 reviewing seats."},
        {[](json& d) { d["teams"][0]["rooms"][0]["reviewers"][1]["agentId"] = "z"; },
         "Each judgment room reviewer must be a distinct known seat with the task it was given."},
        {[](json& d) { d["teams"][0]["rooms"][0]["interjections"] = repeated(interjection(), 201); },
         "A judgment room cannot hold more than 200 interjections."},
        {[](json& d) { d["teams"][0]["rooms"][0]["interjections"][0]["body"] = std::string(4001, 'b'); },
         "A judgment room interjection must be attributed, typed, and concise."},
        {[](json& d) { d["teams"][0]["rooms"][0]["interjections"][0]["seatId"] = "z"; },
         "A judgment room interjection can only address a seat in the room's team."},
        {[](json& d) { d["teams"][0]["synthesis"]["batchId"] = std::string(161, 'b'); },
         "A synthesis batch must have a valid id and request time."},
        {[](json& d) { d["teams"][0]["synthesis"]["tasks"] = repeated(task_ref("a"), 65); },
         "A synthesis batch must cover between 1 and 64 dispatched seats."},
        {[](json& d) { d["teams"][0]["synthesis"]["tasks"][1]["taskId"] = ""; },
         "Each synthesis batch task must name a known seat and its dispatched task."},
        {[](json& d) { d["teams"][0]["synthesis"]["summary"] = std::string(8001, 's'); },
         "A synthesis must be concise text when it exists at all."},
        {[](json& d) { d["teams"][0]["synthesis"]["settledAt"] = nullptr; },
         "A synthesis batch must be either awaiting snapshots or settled with exactly one result."},
        {[](json& d) { d["teams"][0]["proposal"]["objective"] = std::string(2001, 'o'); },
         "A held proposal must have a concise objective and a creation time."},
        {[](json& d) { d["teams"][0]["proposal"]["assignments"] = repeated(assignment("a"), 65); },
         "A held proposal cannot cover more than 64 seats."},
        {[](json& d) { d["teams"][0]["proposal"]["assignments"].push_back(assignment("z")); },
         "Each held proposal assignment must belong to a distinct known seat."},
        {[](json& d) { d["teams"][0]["proposal"]["assignments"][0]["workload"] = "Light"; },
         "A held proposal assignment must stay concise and carry a known workload weight."},
        {[](json& d) { d["activeTeamId"] = "Alpha"; }, "The active Teams id does not exist."},
        {[](json& d) { d["intake"]["schemaVersion"] = 0; }, "Capability intake schema version is not supported."},
        {[](json& d) { d["intake"]["runtimes"][1]["quotaWindow"] = "Day"; },
         "Capability intake contains an unsupported quota window."},
    };
    return cases;
}

TEST(TeamsStateValidation, EveryMessageHasItsBreakingDocument) {
    // Every later case assumes that its change is the only break. ASSERT stops the test here if
    // the base document is itself invalid, instead of reporting 37 misleading failures.
    ASSERT_EQ(checked(valid_document()), "");
    std::set<std::string> messages;
    for (const auto& c : message_cases()) {
        // A new document per case keeps one change from leaking into the next.
        auto document = valid_document();
        c.change(document);
        EXPECT_EQ(checked(document), c.message);
        messages.insert(c.message);
    }
    // The set drops repeats, so two cases expecting the same message would lower the count. A case
    // for a new message requires raising this number.
    EXPECT_EQ(messages.size(), 37u);
}

// Two breaks in one document: the earlier check in the order decides the message.
TEST(TeamsStateValidation, TheFirstCheckInOrderWins) {
    const std::vector<std::pair<Change, std::string>> pairs = {
        // The ledger before the acknowledgments, both before the teams, the active id and the intake last.
        {[](json& d) {
             d["intake"]["schemaVersion"] = 2;
             d["activeTeamId"] = "gone";
             d["teams"][0]["name"] = "";
             d["dispatchAcknowledgments"][0]["hostKey"] = "ssh:x";
             // The blockedReason stays null. With FAILED that would pass, but with BLOCKED the
             // entry is invalid, and its message must win over the four later breaks above.
             d["outcomeLedger"]["entries"][0]["outcome"] = "BLOCKED";
         },
         "Teams outcome ledger contains an invalid entry."},
        {[](json& d) {
             d["intake"]["schemaVersion"] = 2;
             d["activeTeamId"] = "gone";
             // Same as the previous case without the ledger and acknowledgment breaks, so the team
             // name is now the earliest error.
             d["teams"][0]["name"] = "";
         },
         "Team names must contain 1 to 120 characters."},
        {[](json& d) {
             d["intake"]["runtimes"][0]["quotaWindow"] = "minute";
             d["activeTeamId"] = "gone";
         },
         "The active Teams id does not exist."},
        // The ledger's version is looked at before any entry.
        {[](json& d) {
             d["outcomeLedger"]["schemaVersion"] = 2;
             d["outcomeLedger"]["entries"][0]["entryId"] = "";
         },
         "Teams outcome ledger schema version is not supported."},
        // Entry by entry: the first entry's success rule before the second's id rule.
        {[](json& d) {
             // Without its snapshot the first entry, a SUCCEEDED one, breaks the success rule. If
             // ids were checked for all entries up front, the blank id of the second would be
             // reported instead.
             d["outcomeLedger"]["entries"][0]["snapshotId"] = nullptr;
             d["outcomeLedger"]["entries"][1]["entryId"] = " ";
         },
         "A successful Teams outcome requires a snapshot and no blocked reason."},
        // A team's rules all run before the next team's.
        {[](json& d) {
             // The proposal comes last within a team and the name near the start, so this pair
             // would give the other message if the checks ran rule by rule across teams.
             d["teams"][0]["proposal"]["assignments"][0]["workload"] = "medium";
             d["teams"][1]["name"] = "";
         },
         "A held proposal assignment must stay concise and carry a known workload weight."},
        // Rooms, then synthesis, then proposal.
        {[](json& d) {
             d["teams"][0]["proposal"]["createdAt"] = "";
             d["teams"][0]["synthesis"]["summary"] = " ";
             d["teams"][0]["rooms"][0]["interjections"][0]["kind"] = "accepted";
         },
         "A judgment room interjection must be attributed, typed, and concise."},
        {[](json& d) {
             d["teams"][0]["proposal"]["createdAt"] = "";
             // Drops the room break of the previous case, which leaves synthesis ahead of
             // proposal. A summary of one space is not the same as null: it exists but is empty
             // once trimmed.
             d["teams"][0]["synthesis"]["summary"] = " ";
         },
         "A synthesis must be concise text when it exists at all."},
        // The synthesis id is judged before its tasks.
        {[](json& d) {
             d["teams"][0]["synthesis"]["batchId"] = std::string(161, 'b');
             d["teams"][0]["synthesis"]["tasks"] = json::array();
         },
         "A synthesis batch must have a valid id and request time."},
    };
    for (const auto& [change, message] : pairs) {
        auto document = valid_document();
        change(document);
        EXPECT_EQ(checked(document), message);
    }
}

// What passes at the edges: sizes count trimmed UTF-8 bytes, ids compare untrimmed.
TEST(TeamsStateValidation, EdgesThatPass) {
    // The second summary is 8003 bytes long but 8000 after trimming, while 8001 fails elsewhere.
    // The name starting with "\xce\xa3" is one two-byte letter plus 118, exactly 120 bytes. The
    // proposal and intake may be null, and synthesis and activeTeamId may be missing. The last
    // case shows that host lower-casing also covers letters outside ASCII.
    const std::vector<Change> passing = {
        [](json& d) { d["teams"][0]["synthesis"]["summary"] = std::string(8000, 's'); },
        [](json& d) { d["teams"][0]["synthesis"]["summary"] = "  " + std::string(8000, 's') + "\n"; },
        [](json& d) {
            d["teams"][0]["synthesis"]["summary"] = nullptr;
            // settledAt is still set, so exactly one result is required: the reason takes the
            // place of the summary.
            d["teams"][0]["synthesis"]["unavailableReason"] = "No snapshots.";
        },
        [](json& d) {
            d["teams"][0]["synthesis"]["summary"] = nullptr;
            // With settledAt, summary and reason all null the batch counts as awaiting snapshots.
            // Clearing settledAt alone would fail, because a summary would remain.
            d["teams"][0]["synthesis"]["settledAt"] = nullptr;
        },
        [](json& d) { d["teams"][0]["name"] = "\xce\xa3" + std::string(118, 'n'); },
        [](json& d) { d["outcomeLedger"]["entries"][1]["blockedReason"] = "Stopped."; },
        [](json& d) { d["teams"][0]["proposal"] = nullptr; },
        [](json& d) { d["teams"][0].erase("synthesis"); },
        [](json& d) { d["teams"][0]["rooms"][0]["reviewers"] = {task_ref("b"), task_ref("a")}; },
        [](json& d) { d["teams"][0]["rooms"][0]["interjections"][0]["seatId"] = nullptr; },
        [](json& d) { d["teams"][0]["agents"][0]["role"]["title"] = std::string(120, 't'); },
        [](json& d) { d["intake"] = nullptr; },
        [](json& d) { d.erase("activeTeamId"); },
        [](json& d) { d["dispatchAcknowledgments"][1]["sshHost"] = "\u00c4B"; d["dispatchAcknowledgments"][1]["hostKey"] = "ssh:\u00e4b"; },
    };
    for (std::size_t i = 0; i < passing.size(); ++i) {
        auto document = valid_document();
        passing[i](document);
        // All cases expect the same empty string, so the index is what tells them apart in a
        // failure; it counts from 0 in list order.
        EXPECT_EQ(checked(document), "") << "case " << i;
    }
}

}  // namespace
}  // namespace orvel::teams_state_validation_test
