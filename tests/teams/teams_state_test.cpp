/*
 * Builds Teams documents as JSON and takes them through decoding, validation, merging with stored
 * state, saving, recovery after a restart and the page's two commands. Decoding and validation are
 * separate gates with separate messages: the first refuses a wrong shape, the second a well-formed
 * document that breaks a rule. Small builders supply plain records, and a refusal test then spoils
 * a detail of one, so the exact message can be tied to that detail. Store and command tests use a
 * workspace database, and the commands answer only after an account has signed in.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "teams/dispatch_authorities.h"
#include "teams/teams_commands_fixture.h"
#include "teams/teams_records.h"
#include "teams/teams_state.h"
#include "teams/teams_state_store.h"

namespace orvel {
namespace {

using nlohmann::json;

// The key and the host are passed separately so that a test can make them disagree. Validation
// works the key out again from the host: "ssh:box" with " Box " is accepted, while "ssh:Box" with
// "Box" is refused. Both branches for `sshHost` are wrapped in json because the conditional needs
// one common type.
json acknowledgment(std::string key, std::optional<std::string> ssh, std::string label = "Build box") {
    return {{"schemaVersion", 1}, {"hostKey", key}, {"hostLabel", label},
            {"sshHost", ssh ? json(*ssh) : json(nullptr)}, {"acknowledgedAt", "2026-12-17T15:00:00.000Z"}};
}

// A team that passes validation with no seats and no work. The execution detail has to hold some
// text, since an empty one is refused. Rooms, synthesis and proposal are left out on purpose:
// decoding accepts a team without them, and TeamRefusals adds them itself.
json team(std::string id, json delegations = json::array()) {
    return {{"teamId", id},          {"name", "Team " + id}, {"packId", "pack"},
            {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}}, {"agents", json::array()}, {"delegations", delegations},
            {"snapshots", json::array()}, {"execution", {{"connected", false}, {"detail", "Idle."}}},
            {"createdAt", "2026-12-01T00:00:00.000Z"}, {"updatedAt", "2026-12-01T00:00:00.000Z"}};
}

// The inner braces around "diff" make a one-element array, not a string. The list must not be
// empty, because validation refuses a role that requires no proof.
json seat_record(std::string id) {
    return {{"agentId", id},
            {"name", "Ada"},
            {"role", {{"roleId", "reviewer"}, {"title", "Reviewer"}, {"mission", ""}, {"allowedActions", json::array()},
                      {"requiredProof", {"diff"}}}},
            {"runtimeId", "codex:1"},
            {"runtimeLabel", "Codex"},
            {"modelId", "gpt-x"},
            {"modelLabel", "GPT"}};
}

// The default outcome needs both the snapshot id and the null blocked reason below; changing
// either one alone makes validation refuse the entry. An entry marked "FAILED" may carry the same
// snapshot, as the recovery test shows when it validates its final state.
json outcome_entry(std::string id, std::string outcome = "SUCCEEDED") {
    return {{"schemaVersion", 1},   {"entryId", id},           {"teamId", "alpha"},      {"agentId", "a"},
            {"roleId", "reviewer"}, {"runtimeId", "codex:1"},  {"runtimeKind", "codex"}, {"modelId", "gpt-x"},
            {"taskId", "t1"},       {"taskTitle", "Task"},     {"outcome", outcome},     {"assignedAt", nullptr},
            {"startedAt", nullptr}, {"finishedAt", "2026-12-17T10:00:00.000Z"},          {"wallTimeMs", nullptr},
            {"retryCount", 0},      {"blockedReason", nullptr}, {"snapshotId", "snapshot.1"}, {"receiptCount", 0}};
}

// The version is a parameter because an unsupported one still decodes: 2 gets through the reader
// and is turned away only by validation.
json intake_record(std::uint32_t version, json runtimes = json::array()) {
    return {{"schemaVersion", version}, {"runtimes", runtimes}, {"workTypes", json::array()}, {"workNotes", ""}};
}

// Takes the quota window from the caller, since the reader does not check its value. A window of
// "year" decodes and is refused later by validate_teams_state.
json runtime_plan(json quota_window) {
    return {{"runtimeId", "codex"}, {"label", "Codex"}, {"included", true}, {"planName", "Pro"},
            {"quotaWindow", quota_window}, {"notes", ""}};
}

// Uses EXPECT because an ASSERT returns without a value and so cannot stand in a function that
// returns one. After a failed decode the caller goes on with an empty state; the failure is
// recorded here, and any later mismatch in that test may only follow from it.
TeamsState decoded(const json& value) {
    auto state = decode_teams_state(value);
    EXPECT_TRUE(state.has_value()) << state.error();
    return state.value_or(TeamsState{});
}

TEST(TeamsStateDocument, DecodingDefaultsAndRefusals) {
    // The smallest document that decodes: only the schema version and the teams have no default.
    // An absent ledger becomes an empty one of version 1, not an unset value.
    const auto minimal = decoded({{"schemaVersion", 1}, {"teams", json::array()}});
    EXPECT_EQ(minimal.active_team_id, std::nullopt);
    EXPECT_FALSE(minimal.intake.has_value());
    EXPECT_EQ(minimal.outcome_ledger.schema_version, 1u);
    EXPECT_TRUE(minimal.dispatch_acknowledgments.empty());
    // What the front end sends back as authorities is never read.
    EXPECT_TRUE(decoded({{"schemaVersion", 1}, {"teams", json::array()}, {"unknown", 3},
                         {"dispatchAuthorities", json::array({{{"runtimeKind", "x"}}})}})
                    .dispatch_authorities.empty());
    // A document may also be an array whose elements are taken by position: version, active team,
    // intake, teams. Elements after the teams may be missing and get their defaults, so four are
    // enough here, while the three-element array below stops before the teams and is refused.
    EXPECT_EQ(decoded(json::array({1, nullptr, nullptr, json::array()})).schema_version, 1u);

    // The messages are compared whole, so their wording is part of what is kept. When several
    // fields are missing the first in order is named, as the empty object shows. A null ledger is
    // refused although an absent one is filled in. 4294967296 is one more than a u32 can hold, and
    // the last array has seven elements where six positions exist.
    const std::vector<std::pair<json, std::string>> refusals = {
        {json::object(), "missing field `schemaVersion`"},
        {{{"teams", json::array()}}, "missing field `schemaVersion`"},
        {{{"schemaVersion", 1}}, "missing field `teams`"},
        {{{"schemaVersion", 1}, {"teams", json::array()}, {"outcomeLedger", nullptr}},
         "invalid type: null, expected struct DelegationOutcomeLedger"},
        {{{"schemaVersion", 1}, {"teams", json::array()}, {"activeTeamId", 5}},
         "invalid type: integer `5`, expected a string"},
        {{{"schemaVersion", -1}, {"teams", json::array()}}, "invalid value: integer `-1`, expected u32"},
        {{{"schemaVersion", 4294967296}, {"teams", json::array()}},
         "invalid value: integer `4294967296`, expected u32"},
        {{{"schemaVersion", 1}, {"teams", json::object()}}, "invalid type: map, expected a sequence"},
        {{{"schemaVersion", 1}, {"teams", json::array({5})}}, "invalid type: integer `5`, expected struct TeamRecord"},
        {json::array({1, nullptr, nullptr}), "invalid length 3, expected struct TeamsState with 6 elements"},
        {json::array({1, nullptr, nullptr, json::array(), json::array({1, json::array()}), json::array(), 7}),
         "invalid length 7, expected fewer elements in array"},
        {"text", "invalid type: string \"text\", expected struct TeamsState"},
    };
    for (const auto& [value, error] : refusals) {
        auto state = decode_teams_state(value);
        ASSERT_FALSE(state.has_value()) << value.dump();
        EXPECT_EQ(state.error(), error) << value.dump();
    }
}

TEST(TeamsStateDocument, AcknowledgmentForms) {
    // Neither `schemaVersion` nor `sshHost` is given, and both have defaults: version 1 and no
    // host. The other three fields are required, as the refusals below show for the object form
    // and the positional one.
    auto object = read_teams_record<HostDispatchAcknowledgment>(
        {{"hostKey", "local"}, {"hostLabel", "This computer"}, {"acknowledgedAt", "2026-12-17T15:00:00.000Z"}});
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->schema_version, 1u);
    EXPECT_EQ(object->ssh_host, std::nullopt);
    // For arrays the reported length is the position of the first required element not found, not
    // the array's own size. The empty array gives 1, because the version at position 0 is
    // defaulted and the host key at position 1 is missing. Three elements give 4, because the host
    // at position 3 is defaulted too and the time at position 4 is missing.
    const std::vector<std::pair<json, std::string>> refusals = {
        {{{"hostKey", "local"}, {"acknowledgedAt", "t"}}, "missing field `hostLabel`"},
        {{{"acknowledgedAt", "t"}}, "missing field `hostKey`"},
        {json::array(), "invalid length 1, expected struct HostDispatchAcknowledgment with 5 elements"},
        {json::array({1, "local", "This computer"}),
         "invalid length 4, expected struct HostDispatchAcknowledgment with 5 elements"},
        {json::array({1, "local", "This computer", nullptr}),
         "invalid length 4, expected struct HostDispatchAcknowledgment with 5 elements"},
    };
    for (const auto& [value, error] : refusals) {
        auto decoded_value = read_teams_record<HostDispatchAcknowledgment>(value);
        ASSERT_FALSE(decoded_value.has_value()) << value.dump();
        EXPECT_EQ(decoded_value.error(), error) << value.dump();
    }
}

// The key is made by trimming the host, lowercasing it and putting "ssh:" in front; a host that is
// absent or blank gives "local". Two spellings of one host therefore share a key, which is what
// lets acknowledgments be matched by it.
TEST(TeamsStateDocument, HostKeys) {
    EXPECT_EQ(dispatch_host_key(std::nullopt), "local");
    EXPECT_EQ(dispatch_host_key(std::string("  ")), "local");
    EXPECT_EQ(dispatch_host_key(std::string(" Dev@Build.Example ")), "ssh:dev@build.example");
    // The same table as the page's dispatchHostKey test.
    const std::pair<std::string, std::string> keys[] = {
        {"\u00a0\u2003", "local"}, {"  Build-Box.LAN", "ssh:build-box.lan"}, {"ÄB", "ssh:äb"}, {"ΣΑΣ", "ssh:σας"}};
    // These hosts need more than ASCII handling. The no-break space and the em space count as
    // blank, and the last capital sigma becomes the word-final form while the first becomes the
    // ordinary one, so lowercasing letter by letter without looking at the neighbours would fail
    // here.
    for (const auto& [host, key] : keys) EXPECT_EQ(dispatch_host_key(host), key) << host;
}

TEST(TeamsStateDocument, InvariantRefusals) {
    const auto base = json{{"schemaVersion", 1}, {"teams", json::array()}};
    // Works on a copy of the base, so one case can't leak into the next. The base itself breaks no
    // rule, which leaves the replaced member as the cause of the refusal.
    const auto with = [&](std::string key, json value) {
        auto out = base;
        out[key] = std::move(value);
        return out;
    };
    const auto ledger = [](json entry) { return json{{"schemaVersion", 1}, {"entries", json::array({entry})}}; };
    const json entry = outcome_entry("outcome.1");
    json too_many_teams = json::array();
    // The ids are distinct, so the number of teams is the only thing wrong; with repeated ids the
    // duplicate rule could answer instead.
    for (int i = 0; i < 33; ++i) too_many_teams.push_back(team("t" + std::to_string(i)));
    json too_many_acks = json::array();
    // Each key matches its host ("ssh:h0" with "h0") and no key repeats. That keeps the other
    // acknowledgment rules satisfied and leaves the count of 257 as the reason for the refusal.
    for (int i = 0; i < 257; ++i) too_many_acks.push_back(acknowledgment("ssh:h" + std::to_string(i), "h" + std::to_string(i)));
    // Three copies of a valid entry, each with one field spoiled. The lowercase "succeeded" shows
    // that outcomes are compared with their case; the other two break the pairing of a success
    // with a snapshot and no blocked reason.
    auto unknown_outcome = entry;
    unknown_outcome["outcome"] = "succeeded";
    auto no_snapshot = entry;
    no_snapshot["snapshotId"] = nullptr;
    auto blocked = entry;
    blocked["blockedReason"] = "stopped";

    // Each of these documents must still decode, because the loop below goes through decoded(),
    // which records a failure otherwise. A fault the reader itself catches belongs in the table of
    // DecodingDefaultsAndRefusals instead.
    const std::vector<std::pair<json, std::string>> cases = {
        {with("schemaVersion", 7), "Teams state schema version is not supported."},
        {with("teams", too_many_teams), "Teams state contains too many teams."},
        {with("outcomeLedger", {{"schemaVersion", 2}, {"entries", json::array()}}),
         "Teams outcome ledger schema version is not supported."},
        {with("outcomeLedger", ledger(unknown_outcome)), "Teams outcome ledger contains an invalid entry."},
        {with("outcomeLedger", {{"schemaVersion", 1}, {"entries", json::array({entry, entry})}}),
         "Teams outcome ledger contains an invalid entry."},
        {with("outcomeLedger", ledger(no_snapshot)),
         "A successful Teams outcome requires a snapshot and no blocked reason."},
        {with("outcomeLedger", ledger(blocked)), "A successful Teams outcome requires a snapshot and no blocked reason."},
        {with("dispatchAcknowledgments", too_many_acks), "Teams state contains too many dispatch acknowledgments."},
        {with("dispatchAcknowledgments", json::array({acknowledgment("local", std::nullopt, "  ")})),
         "Teams state contains an invalid dispatch acknowledgment."},
        {with("dispatchAcknowledgments",
              json::array({acknowledgment("local", std::nullopt), acknowledgment("local", std::nullopt)})),
         "Teams state contains an invalid dispatch acknowledgment."},
        {with("dispatchAcknowledgments", json::array({acknowledgment("ssh:Box", "Box")})),
         "A dispatch acknowledgment does not match the machine it names."},
        {with("dispatchAcknowledgments", json::array({acknowledgment("local", "box")})),
         "A dispatch acknowledgment does not match the machine it names."},
        {with("activeTeamId", "missing"), "The active Teams id does not exist."},
        {with("intake", intake_record(2)),
         "Capability intake schema version is not supported."},
        {with("intake", intake_record(1, json::array({runtime_plan("year")}))),
         "Capability intake contains an unsupported quota window."},
    };
    for (const auto& [value, error] : cases) {
        const auto state = decoded(value);
        auto checked = validate_teams_state(state);
        ASSERT_FALSE(checked.has_value()) << value.dump();
        EXPECT_EQ(checked.error(), error) << value.dump();
    }
    // The counterpart to the ledger refusals: the untouched entry passes, so those cases fail
    // because of the changed field and not because of the entry they start from.
    EXPECT_TRUE(validate_teams_state(decoded(with("outcomeLedger", ledger(entry)))).has_value());
}

TEST(TeamsStateDocument, TeamRefusals) {
    const json seat = seat_record("a");
    // Two seats are the least this test can use, since a judgment room with fewer than two
    // reviewers is refused and the reviewers must be different known seats.
    auto second = seat;
    second["agentId"] = "b";
    auto valid = team("alpha");
    valid["agents"] = json::array({seat, second});
    // The room names a snapshot and a task that the team does not hold, as its snapshots and
    // delegations are empty. Validation still accepts it; the seats named by reviewers and
    // interjections are what must exist in the team.
    const json room = {{"roomId", "room-1"}, {"artifactSnapshotId", "snapshot.1"}, {"convenedAt", "2026-12-17T10:00:00Z"},
                       {"reviewers", json::array({{{"agentId", "a"}, {"taskId", "t"}}, {{"agentId", "b"}, {"taskId", "t"}}})},
                       {"interjections", json::array({{{"interjectionId", "i"}, {"author", "Ada"}, {"kind", "note"},
                                                       {"body", "Looks right."}, {"seatId", "a"}, {"createdAt", "2026-12-17T10:00:00Z"}}})}};
    // A batch still awaiting its snapshots: summary, reason and settling time are all null
    // together. Setting the summary alone, as one case below does, leaves it neither waiting nor
    // settled.
    const json synthesis = {{"batchId", "batch-1"}, {"tasks", json::array({{{"agentId", "a"}, {"taskId", "t"}}})},
                            {"requestedAt", "2026-12-17T10:00:00Z"}, {"summary", nullptr}, {"unavailableReason", nullptr},
                            {"settledAt", nullptr}};
    const json proposal = {{"objective", ""}, {"createdAt", "2026-12-17T10:00:00Z"},
                           {"assignments", json::array({{{"agentId", "a"}, {"task", "t"}, {"rationale", "r"}, {"workload", "light"},
                                                         {"capacityExplanation", ""}, {"resetAt", nullptr}, {"heldUntilReset", false}}})}};
    valid["rooms"] = json::array({room});
    valid["synthesis"] = synthesis;
    valid["proposal"] = proposal;
    // The optional second team is there for the duplicate id check at the end of the test; the
    // other cases put one team in the document.
    const auto document = [](json first, std::optional<json> other = std::nullopt) {
        json teams = json::array({first});
        if (other) teams.push_back(*other);
        return json{{"schemaVersion", 1}, {"teams", teams}};
    };
    // Must hold before the cases mean anything: if the starting team were refused, a case could
    // fail for a reason other than its own change.
    EXPECT_TRUE(validate_teams_state(decoded(document(valid))).has_value()) << validate_teams_state(decoded(document(valid))).error();

    using Change = std::function<void(json&)>;
    // Values sit just past a bound where there is one: a name of 121 characters against a limit of
    // 120, or one reviewer left where two are needed. The kind "Note" is refused for its capital
    // letter, as "note" is accepted in the starting team.
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](json& t) { t["teamId"] = " "; }, "Each team must have a unique valid id."},
        {[](json& t) { t["name"] = std::string(121, 'n'); }, "Team names must contain 1 to 120 characters."},
        {[](json& t) { t["orchestrator"]["identityId"] = "quarn"; }, "Pellion is the only Teams orchestrator identity."},
        {[](json& t) { t["execution"]["detail"] = ""; }, "Teams execution state needs a concise status detail."},
        {[](json& t) { t["agents"][1]["agentId"] = "a"; }, "Each agent must have a unique valid id within its team."},
        {[](json& t) { t["agents"][0]["modelId"] = " "; }, "Teams agent identity, role, runtime, and model fields must be present."},
        {[](json& t) { t["agents"][0]["role"]["requiredProof"] = json::array(); }, "Every Teams role must require proof."},
        {[](json& t) {
             t["snapshots"] = json::array({{{"snapshotId", "s"},
                                            {"teamId", "beta"},
                                            {"agentId", "a"},
                                            {"taskId", "t"},
                                            {"summary", {{"outcome", ""}, {"keyFindings", json::array()}, {"openQuestions", json::array()}}},
                                            {"receipts", json::array()},
                                            {"createdAt", "2026-12-17T10:00:00Z"}}});
         },
         "A Teams snapshot must belong to its team and a known agent."},
        {[](json& t) { t["rooms"].push_back(t["rooms"][0]); }, "Each judgment room must have a unique valid id."},
        {[](json& t) { t["rooms"][0]["reviewers"].erase(1); }, "A judgment room needs between 2 and 64 reviewing seats."},
        {[](json& t) { t["rooms"][0]["reviewers"][1]["agentId"] = "a"; },
         "Each judgment room reviewer must be a distinct known seat with the task it was given."},
        {[](json& t) { t["rooms"][0]["interjections"][0]["kind"] = "Note"; },
         "A judgment room interjection must be attributed, typed, and concise."},
        {[](json& t) { t["rooms"][0]["interjections"][0]["seatId"] = "z"; },
         "A judgment room interjection can only address a seat in the room's team."},
        {[](json& t) { t["synthesis"]["tasks"] = json::array(); }, "A synthesis batch must cover between 1 and 64 dispatched seats."},
        {[](json& t) { t["synthesis"]["summary"] = "Done."; }, "A synthesis batch must be either awaiting snapshots or settled with exactly one result."},
        {[](json& t) { t["synthesis"]["unavailableReason"] = ""; }, "A synthesis must be concise text when it exists at all."},
        {[](json& t) { t["proposal"]["assignments"].push_back(t["proposal"]["assignments"][0]); },
         "Each held proposal assignment must belong to a distinct known seat."},
        {[](json& t) { t["proposal"]["assignments"][0]["workload"] = "huge"; },
         "A held proposal assignment must stay concise and carry a known workload weight."},
    };
    // The order of the checks matters to some cases. Renaming the second seat to "a" also leaves
    // the room with an unknown reviewer "b", yet the expected message is the one about seats, so
    // seats have to be checked before rooms.
    for (const auto& [change, error] : cases) {
        auto broken = valid;
        change(broken);
        auto checked = validate_teams_state(decoded(document(broken)));
        ASSERT_FALSE(checked.has_value()) << error;
        EXPECT_EQ(checked.error(), error);
    }
    auto checked = validate_teams_state(decoded(document(valid, valid)));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "Each team must have a unique valid id.");
}

// The workspace is a member, so googletest builds a new one for each test. Rows and migration
// checksums altered by one test are therefore not seen by the next.
class TeamsStateStore : public ::testing::Test {
protected:
    testing::AccountWorkspace workspace;
};

TEST_F(TeamsStateStore, RoundTripPerAccountAndRefusalsStoreNothing) {
    auto& db = workspace.db();
    const auto empty = load_teams_state(db, "account.5");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->teams.empty());

    auto state = decoded({{"schemaVersion", 1},
                          {"activeTeamId", "alpha"},
                          {"teams", json::array({team("alpha")})},
                          {"dispatchAcknowledgments", json::array({acknowledgment("ssh:box", " Box ")})}});
    auto stored = store_teams_state(db, "account.5", state);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(encode_teams_state(*stored).value(), encode_teams_state(state).value());
    EXPECT_EQ(stored->active_team_id, "alpha");

    // Another account sees nothing of it.
    EXPECT_TRUE(load_teams_state(db, "account.6").value().teams.empty());

    // The stored document has to survive a refused save. Reading it back afterwards still gives
    // "alpha", which shows that the refused state was not written.
    auto broken = state;
    broken.active_team_id = "gone";
    EXPECT_EQ(store_teams_state(db, "account.5", broken).error(), "The active Teams id does not exist.");
    EXPECT_EQ(load_teams_state(db, "account.5").value().active_team_id, "alpha");
    // The state passed here is the one already saved for another account, so it is the account
    // reference that is refused. The leading zero in "account.05" is refused as well, instead of
    // being read as account 5. Only the start of each message is compared.
    EXPECT_TRUE(store_teams_state(db, "someone", state).error().starts_with("Unable to save Teams state: "));
    EXPECT_TRUE(load_teams_state(db, "account.05").error().starts_with("Unable to read Teams state: "));

    // Written past the store, without `schemaVersion`, so the text no longer decodes. The load
    // answers with one fixed message and does not pass on the reader's own wording.
    ASSERT_TRUE(db.run("UPDATE teams_state SET state_json = '{\"teams\":[]}' WHERE owner_account_ref = 'account.5'")
                    .has_value());
    EXPECT_EQ(load_teams_state(db, "account.5").error(), "Saved Teams state is invalid and was not loaded.");
}

TEST_F(TeamsStateStore, MigrationDriftIsRefused) {
    auto& db = workspace.db();
    ASSERT_TRUE(migrate_teams_schema(db).has_value());
    // Running the migration again on a schema already up to date must succeed; only the changed
    // checksum that follows may be refused.
    ASSERT_TRUE(migrate_teams_schema(db).has_value());
    ASSERT_TRUE(db.run("UPDATE teams_schema_migrations SET checksum = 'x' WHERE version = 1").has_value());
    EXPECT_EQ(migrate_teams_schema(db).error(), "Teams migration checksum drift for version 1");
}

TEST(TeamsStateReconcile, KeepsStoredWorkLedgerAndAcknowledgments) {
    const json running = json::array({{{"taskId", "t1"}, {"agentId", "a"}, {"title", "x"}, {"state", "running"}}});
    // Seat "a" stays in the team: only a present seat's stored work is kept.
    auto stored_alpha = team("alpha", running);
    stored_alpha["agents"] = json::array({seat_record("a")});
    const auto stored = decoded({{"schemaVersion", 1},
                                 {"teams", json::array({stored_alpha, team("beta")})},
                                 {"outcomeLedger", {{"schemaVersion", 1}, {"entries", json::array()}}},
                                 {"dispatchAcknowledgments", json::array({acknowledgment("local", std::nullopt)})}});
    // The page's version of the team has a new name and no delegations. The name is taken over and
    // the stored running task is kept, so a page that has not yet seen the work cannot erase it by
    // saving.
    auto alpha = team("alpha");
    alpha["name"] = "Renamed";
    alpha["agents"] = json::array({seat_record("a")});
    // Sends a ledger entry that was never stored, which must be dropped, and three
    // acknowledgments: a new host, a label change for the stored "local", and the new host a
    // second time.
    const auto incoming = decoded(
        {{"schemaVersion", 1},
         {"teams", json::array({alpha, team("gamma", running)})},
         {"outcomeLedger", {{"schemaVersion", 1}, {"entries", json::array({outcome_entry("forged")})}}},
         {"dispatchAcknowledgments",
          json::array({acknowledgment("ssh:box", "box", "Box"), acknowledgment("local", std::nullopt, "Other label"),
                       acknowledgment("ssh:box", "box", "Again")})}});
    const auto merged = reconcile_teams_state(incoming, stored);
    // The incoming list decides which teams exist: "beta" was stored but not sent, so it is gone,
    // while "gamma" is added.
    ASSERT_EQ(merged.teams.size(), 2u);
    const auto running_delegations = read_teams_record_list<TeamDelegation>(running).value();
    EXPECT_EQ(merged.teams[0].name, "Renamed");
    EXPECT_EQ(merged.teams[0].delegations, running_delegations);  // the stored work, not the page's
    EXPECT_EQ(merged.teams[1].delegations, running_delegations);  // a new team keeps its own
    EXPECT_TRUE(merged.outcome_ledger.entries.empty());
    // Stored acknowledgments come first and keep their label, then come incoming ones with keys
    // not yet present. "local" stays "Build box" despite "Other label", and of the two sent for
    // "ssh:box" the first wins, so the result is "Build box", "Box".
    ASSERT_EQ(merged.dispatch_acknowledgments.size(), 2u);
    EXPECT_EQ(merged.dispatch_acknowledgments[0].host_label, "Build box");
    EXPECT_EQ(merged.dispatch_acknowledgments[1].host_label, "Box");
}

TEST(TeamsStateRecovery, InterruptedDelegationsAreBlockedWithAnUnknownOutcome) {
    const json seat = seat_record("a");
    // Only the exact states "running" and "assigned" count as interrupted here. The task "t3" is
    // done, and "t4" is left alone because its "Running" has a capital letter.
    auto alpha = team("alpha", json::array({
                                   {{"taskId", "t1"}, {"agentId", "a"}, {"title", "x"}, {"state", "running"},
                                    {"assignedAt", "2026-12-17T10:00:00.000Z"}, {"startedAt", "2026-12-17T10:00:01.500Z"},
                                    {"finishedAt", nullptr}, {"blockedReason", nullptr}},
                                   {{"taskId", "t2"}, {"agentId", "gone"}, {"title", "y"}, {"state", "assigned"}},
                                   {{"taskId", "t3"}, {"agentId", "a"}, {"title", "z"}, {"state", "done"}},
                                   {{"taskId", "t4"}, {"agentId", "a"}, {"title", "w"}, {"state", "Running"}},
                               }));
    alpha["agents"] = json::array({seat});
    // An earlier outcome for the same team, seat and task as "t1". It is what makes the retry
    // count of the new entry 1 and not 0.
    json earlier = outcome_entry("outcome.0", "FAILED");
    auto state = decoded({{"schemaVersion", 1},
                          {"teams", json::array({alpha, team("beta")})},
                          {"outcomeLedger", {{"schemaVersion", 1}, {"entries", json::array({earlier})}}}});
    const std::string now = "2026-12-17T10:00:04.000Z";
    const std::string reason =
        "ORVEL OS restarted before this task returned a verified snapshot. Review the runtime, then delegate it again.";
    // The state is changed in place, and the result tells whether anything was. The caller passes
    // the time, so the stamps and the wall time can be compared exactly.
    ASSERT_TRUE(recover_interrupted_delegations(state, "account.5", now));

    const auto& delegations = state.teams[0].delegations;
    // Both tasks are blocked, although the seat of the second one no longer exists; the missing
    // seat only keeps that task out of the ledger.
    for (int i : {0, 1}) {
        EXPECT_EQ(delegations[i].state, "blocked");
        EXPECT_EQ(delegations[i].finished_at, now);
        EXPECT_EQ(delegations[i].blocked_reason, reason);
    }
    EXPECT_EQ(delegations[2].state, "done");
    EXPECT_EQ(delegations[3].state, "Running");
    EXPECT_EQ(state.teams[0].updated_at, now);
    EXPECT_EQ(state.teams[1].updated_at, "2026-12-01T00:00:00.000Z");

    // One entry, for the seat that still exists.
    ASSERT_EQ(state.outcome_ledger.entries.size(), 2u);
    // The entry id is made afresh in the recovery, so only its prefix can be checked. It is then
    // removed so that the remaining fields can be compared as a whole.
    auto entry = json::parse(write_teams_record(state.outcome_ledger.entries[1]));
    EXPECT_TRUE(entry["entryId"].get<std::string>().starts_with("outcome."));
    entry.erase("entryId");
    // The wall time runs from the start, not the assignment: 10:00:04.000 less 10:00:01.500 is
    // 2500 ms. The title is built from the role ("Reviewer task") and not from the delegation's
    // "x", and the previous state is added only to the ledger's reason, not to the delegation's.
    EXPECT_EQ(entry, (json{{"schemaVersion", 1}, {"teamId", "alpha"}, {"agentId", "a"}, {"roleId", "reviewer"},
                           {"runtimeId", "codex:1"}, {"runtimeKind", "unknown"}, {"modelId", "gpt-x"},
                           {"taskId", "t1"}, {"taskTitle", "Reviewer task"}, {"outcome", "UNKNOWN"},
                           {"assignedAt", "2026-12-17T10:00:00.000Z"}, {"startedAt", "2026-12-17T10:00:01.500Z"},
                           {"finishedAt", now}, {"wallTimeMs", 2500}, {"retryCount", 1},
                           {"blockedReason", reason + " Previous state: running."}, {"snapshotId", nullptr},
                           {"receiptCount", 0}}));
    // An entry with outcome "UNKNOWN" may have a blocked reason and no snapshot. If validation
    // demanded a snapshot here too, the recovered state could not be saved.
    EXPECT_TRUE(validate_teams_state(state).has_value());

    // Nothing left to recover: nothing changes, so nothing is written.
    EXPECT_FALSE(recover_interrupted_delegations(state, "account.5", now));

    // A start after the recovery's own time gives no wall time.
    state.teams[0].delegations[0].state = "assigned";
    // With the start cleared, the only time left is an assignment one second after `now`. Counting
    // from it would give -1000 ms, so the wall time stays unset. The retry count is 2 because the
    // ledger now holds the earlier entry and the one from the first recovery.
    state.teams[0].delegations[0].started_at.reset();
    state.teams[0].delegations[0].assigned_at = "2026-12-17T10:00:05.000Z";
    ASSERT_TRUE(recover_interrupted_delegations(state, "account.5", now));
    EXPECT_EQ(state.outcome_ledger.entries.back().wall_time_ms, std::nullopt);
    EXPECT_EQ(state.outcome_ledger.entries.back().retry_count, 2u);
}

TEST(TeamsDispatchAuthorities, FilledFreshInOrder) {
    auto state = decoded({{"schemaVersion", 1}, {"teams", json::array()}});
    // Put in before the list is filled, to show that attaching replaces what is there and does not
    // add to it.
    state.dispatch_authorities.push_back({"forged", false, true, true, true});
    state = attach_dispatch_authorities(std::move(state));
    std::vector<std::pair<std::string, bool>> order;
    for (const auto& entry : state.dispatch_authorities) order.emplace_back(entry.runtime_kind, entry.remote);
    // The order is part of the result: kinds alphabetically, each local before remote, and the
    // "pellion:" kinds in local form only. Four kinds in two forms and four in one make the 12
    // entries that the command test counts.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"claude-code", false}, {"claude-code", true}, {"codex", false},          {"codex", true},
        {"grok-cli", false},    {"grok-cli", true},    {"hermes", false},         {"hermes", true},
        {"pellion:claude-code", false}, {"pellion:codex", false}, {"pellion:grok-cli", false},
        {"pellion:hermes", false}};
    EXPECT_EQ(order, expected);
    // A kind that is not found gives a default entry, whose empty name makes the comparison below
    // fail with a readable difference.
    const auto pellion = [&](std::string kind) {
        for (const auto& entry : state.dispatch_authorities)
            if (entry.runtime_kind == kind) return entry;
        return TeamDispatchAuthority{};
    };
    EXPECT_EQ(pellion("pellion:claude-code"), (TeamDispatchAuthority{"pellion:claude-code", false, true, true, false}));
    EXPECT_EQ(pellion("pellion:codex"), (TeamDispatchAuthority{"pellion:codex", false, true, true, true}));
    EXPECT_EQ(pellion("pellion:grok-cli"), (TeamDispatchAuthority{"pellion:grok-cli", false, true, true, false}));
    EXPECT_EQ(pellion("pellion:hermes"), (TeamDispatchAuthority{"pellion:hermes", false, false, false, false}));
}

class TeamsStateCommands : public testing::TeamsCommandsTest {};

TEST_F(TeamsStateCommands, AcknowledgmentsAreKeptPerAccount) {
    // Has to come before the first sign_in, as it checks that reading without an account is
    // refused.
    EXPECT_EQ(refusal("read_teams_state"), kAccountAuthoritySignInRequired);
    workspace.sign_in(5);

    auto first = call("read_teams_state");
    EXPECT_EQ(first["teams"], json::array());
    EXPECT_EQ(first["outcomeLedger"], (json{{"entries", json::array()}, {"schemaVersion", 1}}));
    EXPECT_EQ(first["dispatchAuthorities"].size(), 12u);

    // The page appends its acknowledgment to what it read and sends it all back.
    first["dispatchAcknowledgments"].push_back(acknowledgment("local", std::nullopt, "This computer"));
    // The state sent back still contains the authorities that came with the read. The reader
    // ignores them, so the page can return the whole document without taking them out.
    auto saved = call("save_teams_state", {{"state", first}});
    ASSERT_EQ(saved["dispatchAcknowledgments"].size(), 1u);
    EXPECT_EQ(saved["dispatchAcknowledgments"][0]["hostKey"], "local");

    // A later save from a page that never saw it does not drop it; a forged authority changes nothing.
    auto stale = json{{"schemaVersion", 1},
                      {"teams", json::array()},
                      {"dispatchAuthorities", json::array({{{"runtimeKind", "pellion:hermes"}, {"remote", false},
                                                            {"approvalsDisabled", true}, {"sandboxDisabled", true},
                                                            {"hookReviewDisabled", true}}})},
                      {"dispatchAcknowledgments", json::array({acknowledgment("ssh:box", "Box")})}};
    // The merged list holds the stored "local" first and the new "ssh:box" after it, though the
    // page sent only the second. The reply must also equal the next read, so the page can go on
    // with it without reading again.
    saved = call("save_teams_state", {{"state", stale}});
    ASSERT_EQ(saved["dispatchAcknowledgments"].size(), 2u);
    EXPECT_EQ(saved["dispatchAcknowledgments"][0]["hostKey"], "local");
    EXPECT_EQ(saved["dispatchAcknowledgments"][1]["hostKey"], "ssh:box");
    EXPECT_EQ(saved["dispatchAuthorities"], first["dispatchAuthorities"]);
    EXPECT_EQ(call("read_teams_state"), saved);

    workspace.sign_in(6);
    EXPECT_EQ(call("read_teams_state")["dispatchAcknowledgments"], json::array());
}

TEST_F(TeamsStateCommands, RefusalsLeaveTheStoredDocument) {
    workspace.sign_in(5);
    auto state = json{{"schemaVersion", 1},
                      {"teams", json::array()},
                      {"dispatchAcknowledgments", json::array({acknowledgment("local", std::nullopt)})}};
    call("save_teams_state", {{"state", state}});
    // Taken after the valid save, so the comparison at the end covers a document with content and
    // would notice if a refused save had emptied it.
    const auto before = call("read_teams_state");

    // A state that does not decode is refused as a bad command argument, with the argument and
    // command named before the reader's message. The two refusals after it decode, so they carry
    // the bare validation message.
    EXPECT_EQ(refusal("save_teams_state", {{"state", {{"teams", json::array()}}}}),
              "invalid args `state` for command `save_teams_state`: missing field `schemaVersion`");
    state["dispatchAcknowledgments"] = json::array({acknowledgment("ssh:other", "box")});
    EXPECT_EQ(refusal("save_teams_state", {{"state", state}}),
              "A dispatch acknowledgment does not match the machine it names.");
    // Clears the mismatched acknowledgment first; otherwise its refusal could be reported in place
    // of the one for the active team.
    state["dispatchAcknowledgments"] = json::array();
    state["activeTeamId"] = "nobody";
    EXPECT_EQ(refusal("save_teams_state", {{"state", state}}), "The active Teams id does not exist.");
    EXPECT_EQ(call("read_teams_state"), before);
}

}  // namespace
}  // namespace orvel
