/*
 * Checks how the Teams records are read from JSON, in object and positional form, and how they are
 * written back. The tests alter copies of complete sample records and list them in tables with the
 * exact error expected, or "" for a successful read. `check` dumps each input and passes it
 * through `read_error` to the parsed-value reader and, unless the case opts out, to the text
 * reader as well. Key order, repeated keys, nesting depth and written output need handwritten text
 * or direct calls, so the last two tests mostly bypass the table. The samples are constants shared
 * by all tests, and the helpers work on copies, so no test depends on another having run.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "teams/teams_records.h"
#include "teams/teams_state.h"

namespace orvel::teams_records_test {
namespace {

using nlohmann::json;

// "" when the record reads, else the error; from a parsed value or from the text itself.
template <class Record>
std::string read_error(const std::string& text, bool from_text) {
    // The text reader sees the characters as written, so it can notice repeated keys and report a
    // line and column.
    if (from_text) {
        auto record = read_teams_record_text<Record>(text);
        return record ? "" : record.error();
    }
    // Parsing first puts object keys in byte order and collapses repeated keys, so this path
    // cannot notice either. The text must be valid JSON, because `json::parse` throws on a syntax
    // error instead of returning one as a string.
    auto record = read_teams_record<Record>(json::parse(text));
    return record ? "" : record.error();
}

using Reader = std::string (*)(const std::string&, bool);

// One table row. `error` is the value reader's whole message; the text reader must give the same
// message followed by a position. `read` is a plain function pointer, which lets rows for
// different record types share one table.
struct Case {
    Reader read;
    json input;
    std::string error;  // "" when it reads
    bool value_only = false;  // the text reader reports surplus elements as trailing characters
};

// Takes the object by value, so the shared sample stays intact. Erasing a key that is not there
// does nothing, so a misspelled key would leave the record complete and the case would test
// something else.
json without(json value, std::initializer_list<const char*> keys) {
    for (const auto* key : keys) value.erase(key);
    return value;
}

// Adds the key or replaces its value, again on a copy. Passing `nullptr` stores an explicit null,
// which is a different case from `without`: a room without `interjections` reads, while one with
// `interjections` set to null is refused.
json with(json value, const char* key, json member) {
    value[key] = std::move(member);
    return value;
}

// These constants are built from top to bottom, and later ones copy earlier ones: `kSeat` and
// `kRequest` take `kRole`, and `kTeam` takes `kSeat`. A constant must therefore stay below those
// it uses. In nested braces, `{"diff"}` becomes a list of one string.
const json kRole = {{"roleId", "r"}, {"title", "Reviewer"}, {"mission", ""}, {"allowedActions", json::array()},
                    {"requiredProof", {"diff"}}};
const json kSeat = {{"agentId", "a"},       {"name", "Ada"},          {"role", kRole},      {"runtimeId", "codex"},
                    {"runtimeLabel", "Codex"}, {"modelId", "gpt-x"}, {"modelLabel", "GPT"}};
// Holds every member of the request, with `sshHost` as an explicit null, because the first test
// looks up all twelve keys here to build the positional form.
const json kRequest = {{"teamId", "team"},      {"agentId", "a"},          {"taskId", "t"},
                       {"taskTitle", "Task"},   {"runtimeId", "codex"},    {"runtimeKind", "codex"},
                       {"runtimeLabel", "Codex"}, {"modelId", "gpt-x"},    {"roleContract", kRole},
                       {"instruction", "Do"},   {"workingDirectory", ""}, {"sshHost", nullptr}};
const json kSummary = {{"status", "done"}, {"outcome", "Done"}, {"keyFindings", {"f"}}, {"openQuestions", json::array()}};
const json kReceipt = {{"receiptId", "r.1"}, {"kind", "file"}, {"label", "a.md"}, {"locator", "/a.md"}};
const json kSnapshot = {{"snapshotId", "snapshot.1"}, {"teamId", "team"}, {"agentId", "a"},
                        {"taskId", "t"},             {"summary", kSummary}, {"receipts", {kReceipt}},
                        {"createdAt", "2026-12-01T00:00:00.000Z"}};
// Leaves out five members that may be absent: `assignedAt`, `startedAt`, `wallTimeMs`,
// `blockedReason` and `snapshotId`. The ledger test fills their positions with null, and the
// writing test expects them back as null.
const json kEntry = {{"schemaVersion", 1},   {"entryId", "outcome.1"}, {"teamId", "team"},      {"agentId", "a"},
                     {"roleId", "r"},        {"runtimeId", "codex"},   {"runtimeKind", "codex"}, {"modelId", "gpt-x"},
                     {"taskId", "t"},        {"taskTitle", "Task"},    {"outcome", "FAILED"},
                     {"finishedAt", "2026-12-01T00:00:00.000Z"},       {"retryCount", 0},        {"receiptCount", 0}};
const json kTaskRef = {{"agentId", "a"}, {"taskId", "t"}};
const json kInterjection = {{"interjectionId", "i"}, {"author", "You"}, {"kind", "note"},
                            {"body", "Check"},       {"seatId", nullptr}, {"createdAt", "2026-12-01T00:00:00.000Z"}};
// Names the same reviewer reference twice on purpose: the record reads, and both copies are
// written back, so repeated reviewers are neither refused nor merged.
const json kRoom = {{"roomId", "room"}, {"artifactSnapshotId", "snapshot.1"}, {"reviewers", {kTaskRef, kTaskRef}},
                    {"interjections", {kInterjection}}, {"convenedAt", "2026-12-01T00:00:00.000Z"}};
const json kPlan = {{"runtimeId", "codex"}, {"label", "Codex"}, {"included", true}, {"planName", "Pro"}, {"notes", ""}};
const json kIntake = {{"schemaVersion", 1}, {"runtimes", {kPlan}}, {"workTypes", {"research"}}, {"workNotes", ""}};
// The negative `resetAt` shows that the field is signed; it must come back as -5 when written.
const json kProposalSeat = {{"agentId", "a"},       {"task", ""},        {"rationale", ""},         {"workload", "light"},
                            {"capacityExplanation", ""}, {"resetAt", -5}, {"heldUntilReset", false}};
const json kSynthesis = {{"batchId", "batch"}, {"tasks", {kTaskRef}}, {"requestedAt", "2026-12-01T00:00:00.000Z"}};
const json kDelegation = {{"taskId", "t"}, {"agentId", "a"}, {"title", "Task"}, {"state", "idle"}};
// Has ten of the thirteen members. `rooms`, `proposal` and `synthesis` are absent, so reading this
// sample also proves that they may be left out by name.
const json kTeam = {{"teamId", "team"},
                    {"name", "Team"},
                    {"packId", "pack"},
                    {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
                    {"agents", {kSeat}},
                    {"delegations", {kDelegation}},
                    {"snapshots", {kSnapshot}},
                    {"execution", {{"connected", false}, {"detail", "Idle."}}},
                    {"createdAt", "2026-12-01T00:00:00.000Z"},
                    {"updatedAt", "2026-12-01T00:00:00.000Z"}};

// A positional team of `count` elements: the thirteen members in order, cut or extended.
json positional_team(std::size_t count) {
    // The orchestrator and the execution state are positional too, while the seat is an object, so
    // both forms appear within one record. Positions 9 and 10 hold null, and positions 11 and 12
    // hold the two timestamps. Cutting from the end keeps the remaining elements in their places,
    // and extending adds nulls after position 12.
    json out = {"team", "Team", "pack", {"pellion", "codex", "gpt-x"}, {kSeat}, json::array(), json::array(),
                {false, "Idle."}, json::array(), nullptr, nullptr, "2026-12-01T00:00:00.000Z", "2026-12-01T00:00:00.000Z"};
    while (out.size() > count) out.erase(out.size() - 1);
    while (out.size() < count) out.push_back(nullptr);
    return out;
}

// Repeats one element, to show which check comes first. With six strings for a seat, the first two
// positions accept "x" and the third, the role, refuses it, so the type error is reported before
// the missing seventh element.
json positional(std::size_t count, json element = "x") {
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(element);
    return out;
}

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto text = c.input.dump();
        EXPECT_EQ(c.read(text, false), c.error) << "value " << text;
        // Surplus elements get a different message from the text reader, so such rows end after
        // the value check.
        if (c.value_only) continue;
        const auto from_text = c.read(text, true);
        // A successful read must give exactly "". A prefix test would not do here, because every
        // string starts with the empty one.
        if (c.error.empty()) EXPECT_EQ(from_text, "") << "text " << text;
        else EXPECT_TRUE(from_text.starts_with(c.error + " at line 1 column ")) << "text " << text << "\n" << from_text;
    }
}

// Each constant fixes the record type at compile time, and all of the instantiations share the
// `Reader` signature. A new record type needs one more line here before it can appear in a table.
constexpr Reader kRequestReader = read_error<TeamTaskExecutionRequest>;
constexpr Reader kRoleReader = read_error<RoleContract>;
constexpr Reader kSnapshotReader = read_error<TeamAgentSnapshot>;
constexpr Reader kSummaryReader = read_error<AgentSnapshotSummary>;
constexpr Reader kLedgerReader = read_error<DelegationOutcomeLedger>;
constexpr Reader kEntryReader = read_error<DelegationOutcomeEntry>;
constexpr Reader kRoomReader = read_error<JudgmentRoomRecord>;
constexpr Reader kInterjectionReader = read_error<JudgmentInterjection>;
constexpr Reader kTaskRefReader = read_error<TeamTaskRef>;
constexpr Reader kIntakeReader = read_error<CapabilityIntake>;
constexpr Reader kPlanReader = read_error<RuntimePlan>;
constexpr Reader kProposalSeatReader = read_error<TeamProposalSeat>;
constexpr Reader kSynthesisReader = read_error<TeamSynthesis>;
constexpr Reader kTeamReader = read_error<TeamRecord>;
constexpr Reader kDelegationReader = read_error<TeamDelegation>;
constexpr Reader kAgentReader = read_error<TeamAgent>;
constexpr Reader kReceiptReader = read_error<SnapshotReceipt>;
constexpr Reader kStateReader = read_error<TeamsState>;

// Covers a record that ignores unknown keys and accepts empty strings. With several members
// missing, the error names the first in declaration order: without `instruction` and `taskId` it
// is `taskId`.
TEST(TeamsRecords, TaskRequestAndRoleContract) {
    auto requests_positional = json::array();
    for (const auto* key : {"teamId", "agentId", "taskId", "taskTitle", "runtimeId", "runtimeKind", "runtimeLabel",
                            "modelId", "roleContract", "instruction", "workingDirectory", "sshHost"})
        requests_positional.push_back(kRequest[key]);
    // Position 8 is the role contract, and a null there counts as no contract.
    auto no_contract = requests_positional;
    no_contract[8] = nullptr;
    // Position 11 is `sshHost`. It may be left out by name, yet the positional form needs the
    // element, so eleven elements are refused.
    auto short_request = requests_positional;
    short_request.erase(11);
    auto eight = requests_positional;
    while (eight.size() > 8) eight.erase(eight.size() - 1);
    check({
        {kRequestReader, with(with(kRequest, "extra", {{"deep", {1, 2}}}), "more", nullptr), ""},
        {kRequestReader, without(kRequest, {"roleContract", "sshHost"}), ""},
        {kRequestReader, with(with(kRequest, "instruction", ""), "sshHost", ""), ""},
        {kRequestReader, without(kRequest, {"instruction", "taskId"}), "missing field `taskId`"},
        {kRequestReader, with(kRequest, "teamId", 5), "invalid type: integer `5`, expected a string"},
        {kRequestReader, with(kRequest, "teamId", nullptr), "invalid type: null, expected a string"},
        {kRequestReader, with(kRequest, "roleContract", "x"), "invalid type: string \"x\", expected struct RoleContract"},
        {kRequestReader, with(kRequest, "roleContract", without(kRole, {"requiredProof"})), "missing field `requiredProof`"},
        {kRequestReader, requests_positional, ""},
        {kRequestReader, no_contract, ""},
        {kRequestReader, short_request, "invalid length 11, expected struct TeamTaskExecutionRequest with 12 elements"},
        // The contract's default passes over position 8; `instruction` is the first one missing.
        {kRequestReader, eight, "invalid length 9, expected struct TeamTaskExecutionRequest with 12 elements"},
        {kRequestReader, true, "invalid type: boolean `true`, expected struct TeamTaskExecutionRequest"},
        {kRoleReader, json::array(), "invalid length 0, expected struct RoleContract with 5 elements"},
        {kRoleReader, {"r", "T", "M", nullptr, json::array()}, "invalid type: null, expected a sequence"},
        {kRoleReader, {"r", "T", "M", json::array(), json::array()}, ""},
        {kRoleReader, with(kRole, "allowedActions", {"a", 3}), "invalid type: integer `3`, expected a string"},
    });
    // The list reader takes only an array and accepts an empty one. One bad element fails the
    // whole list with that element's own error, without saying which index it had.
    auto list = read_teams_record_list<TeamTaskExecutionRequest>(json::object());
    EXPECT_EQ(list.error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_teams_record_list<TeamTaskExecutionRequest>(json::array()).value().size(), 0u);
    EXPECT_EQ(read_teams_record_list<TeamTaskExecutionRequest>({kRequest, 5}).error(),
              "invalid type: integer `5`, expected struct TeamTaskExecutionRequest");
    // Elements are read independently, so an object and a positional pair can stand side by side
    // in one list.
    auto mixed = read_teams_record_list<TeamTaskRef>({kTaskRef, {"b", "u"}});
    // Stops the test on failure, because the next line reaches into the result.
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->at(1), (TeamTaskRef{"b", "u"}));
}

// Here unknown keys are tolerated at three depths: in the snapshot, in its summary and in a
// receipt.
TEST(TeamsRecords, SnapshotsSummariesAndReceipts) {
    auto deep_extra = with(kSnapshot, "x", 1);
    deep_extra["summary"]["x"] = {{"y", 2}};
    deep_extra["receipts"][0]["x"] = json::array();
    // A status may be absent, null, a plain name, or a map with that name as its single key; names
    // are case-sensitive, so `Done` is refused. In the positional summary the status has a
    // default, so for an empty array the first missing element is position 1, which gives "invalid
    // length 1" rather than 0.
    check({
        {kSnapshotReader, deep_extra, ""},
        {kSnapshotReader, with(kSnapshot, "summary", without(kSummary, {"status"})), ""},
        {kSnapshotReader, with(kSnapshot, "summary", with(kSummary, "status", nullptr)), ""},
        {kSnapshotReader, with(kSnapshot, "summary", with(kSummary, "status", {{"failed", nullptr}})), ""},
        {kSnapshotReader, with(kSnapshot, "summary", with(kSummary, "status", "Done")),
         "unknown variant `Done`, expected `done` or `failed`"},
        {kSnapshotReader, with(kSnapshot, "receipts", {without(kReceipt, {"locator"})}), ""},
        {kSnapshotReader, with(kSnapshot, "receipts", json::array()), ""},
        {kSnapshotReader, without(kSnapshot, {"createdAt"}), "missing field `createdAt`"},
        {kSnapshotReader, without(kSnapshot, {"summary", "teamId"}), "missing field `teamId`"},
        {kSnapshotReader, with(kSnapshot, "receipts", json::object()), "invalid type: map, expected a sequence"},
        {kSnapshotReader, with(kSnapshot, "receipts", {"r"}), "invalid type: string \"r\", expected struct SnapshotReceipt"},
        {kSnapshotReader, with(kSnapshot, "summary", nullptr), "invalid type: null, expected struct AgentSnapshotSummary"},
        {kSummaryReader, with(kSummary, "outcome", 5), "invalid type: integer `5`, expected a string"},
        {kSummaryReader, with(kSummary, "keyFindings", {""}), ""},
        {kSummaryReader, {"done", "Done", json::array()}, "invalid length 3, expected struct AgentSnapshotSummary with 4 elements"},
        {kSummaryReader, json::array(), "invalid length 1, expected struct AgentSnapshotSummary with 4 elements"},
        {kSummaryReader, {nullptr, "Done", json::array(), json::array()}, ""},
        {kReceiptReader, {"r", "file", "a"}, "invalid length 3, expected struct SnapshotReceipt with 4 elements"},
    });
    // A map naming no status, or two, is not one status.
    for (const json& status : {json::object(), json{{"done", nullptr}, {"failed", nullptr}}})
        EXPECT_EQ(read_runtime_snapshot_status(status).error(), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read_runtime_snapshot_status("done").value(), RuntimeSnapshotStatus::done);
    // Null is a successful read that holds no status, unlike the maps above, which are errors.
    EXPECT_EQ(read_runtime_snapshot_status(nullptr).value(), std::nullopt);
}

// Builds the nineteen-element form, with null standing in for each member that the sample lacks.
TEST(TeamsRecords, OutcomeLedgerAndEntries) {
    auto positional_entry = json::array();
    for (const auto* key : {"schemaVersion", "entryId", "teamId", "agentId", "roleId", "runtimeId", "runtimeKind",
                            "modelId", "taskId", "taskTitle", "outcome", "assignedAt", "startedAt", "finishedAt",
                            "wallTimeMs", "retryCount", "blockedReason", "snapshotId", "receiptCount"})
        positional_entry.push_back(kEntry.contains(key) ? kEntry[key] : json(nullptr));
    auto short_entry = positional_entry;
    // Position 18 is `receiptCount`, the last element, so eighteen elements remain and the error
    // says 18.
    short_entry.erase(18);
    // Sets the integer limits. 4294967296 is 2^32, one too many for the 32-bit `retryCount` but
    // fine for the 64-bit `receiptCount`, which goes up to 18446744073709551615, or 2^64 - 1. A
    // negative number is an invalid value, while a float is an invalid type even when whole, as
    // 1500.0 is. Null is accepted for `wallTimeMs` but not for `receiptCount`.
    check({
        {kLedgerReader, {{"schemaVersion", 1}, {"entries", json::array()}}, ""},
        {kLedgerReader, {{"entries", json::array()}}, "missing field `schemaVersion`"},
        {kLedgerReader, json::object(), "missing field `schemaVersion`"},
        {kLedgerReader, {{"schemaVersion", 1}}, "missing field `entries`"},
        {kLedgerReader, {1, json::array()}, ""},
        {kLedgerReader, {1}, "invalid length 1, expected struct DelegationOutcomeLedger with 2 elements"},
        {kLedgerReader, {1, {5}}, "invalid type: integer `5`, expected struct DelegationOutcomeEntry"},
        {kEntryReader, kEntry, ""},
        {kEntryReader, with(kEntry, "note", "x"), ""},
        {kEntryReader, without(kEntry, {"finishedAt"}), "missing field `finishedAt`"},
        {kEntryReader, without(kEntry, {"finishedAt", "entryId"}), "missing field `entryId`"},
        {kEntryReader, with(kEntry, "wallTimeMs", 1500), ""},
        {kEntryReader, with(kEntry, "wallTimeMs", 1500.0), "invalid type: floating point `1500.0`, expected u64"},
        {kEntryReader, with(kEntry, "wallTimeMs", -1), "invalid value: integer `-1`, expected u64"},
        {kEntryReader, with(kEntry, "wallTimeMs", nullptr), ""},
        {kEntryReader, with(kEntry, "receiptCount", nullptr), "invalid type: null, expected u64"},
        {kEntryReader, with(kEntry, "retryCount", 4294967296), "invalid value: integer `4294967296`, expected u32"},
        {kEntryReader, with(kEntry, "receiptCount", 4294967296), ""},
        {kEntryReader, with(kEntry, "receiptCount", 18446744073709551615u), ""},
        {kEntryReader, with(kEntry, "schemaVersion", 1.0), "invalid type: floating point `1.0`, expected u32"},
        {kEntryReader, positional_entry, ""},
        {kEntryReader, short_entry, "invalid length 18, expected struct DelegationOutcomeEntry with 19 elements"},
    });
}

// Rooms, interjections and task references refuse unknown keys, and the message lists the known
// ones.
TEST(TeamsRecords, RoomsInterjectionsAndTaskReferences) {
    // The positional room gives "invalid length 4" for three elements as well as for four:
    // `interjections` at position 3 falls back to an empty list, so `convenedAt` at position 4 is
    // the first one missing either way.
    check({
        {kRoomReader, kRoom, ""},
        {kRoomReader, without(kRoom, {"interjections"}), ""},
        {kRoomReader, with(kRoom, "x", 1),
         "unknown field `x`, expected one of `roomId`, `artifactSnapshotId`, `reviewers`, `interjections`, `convenedAt`"},
        {kRoomReader, with(kRoom, "interjections", nullptr), "invalid type: null, expected a sequence"},
        {kRoomReader, without(kRoom, {"convenedAt", "reviewers"}), "missing field `reviewers`"},
        {kRoomReader, {"room", "s", json::array()}, "invalid length 4, expected struct JudgmentRoomRecord with 5 elements"},
        {kRoomReader, {"room", "s", json::array(), json::array()},
         "invalid length 4, expected struct JudgmentRoomRecord with 5 elements"},
        {kRoomReader, with(kRoom, "reviewers", {"a"}), "invalid type: string \"a\", expected struct TeamTaskRef"},
        {kTaskRefReader, with(kTaskRef, "x", 1), "unknown field `x`, expected `agentId` or `taskId`"},
        {kTaskRefReader, json::array(), "invalid length 0, expected struct TeamTaskRef with 2 elements"},
        {kInterjectionReader, with(kInterjection, "x", 1),
         "unknown field `x`, expected one of `interjectionId`, `author`, `kind`, `body`, `seatId`, `createdAt`"},
        {kInterjectionReader, without(kInterjection, {"seatId"}), ""},
        {kInterjectionReader, {"i", "You", "note", "b", nullptr},
         "invalid length 5, expected struct JudgmentInterjection with 6 elements"},
    });
}

// Intake ignores unknown keys, while a proposal seat refuses them, so strictness belongs to each
// record and not to the reader as a whole.
TEST(TeamsRecords, IntakePlansAndProposalSeats) {
    // Capacity measurements may hold any JSON values, but the member itself must be a list. By
    // position, five elements are enough because the sixth, the measurements, has a default; four
    // are not, since `completedAt` at position 4 has none. For `resetAt`, 9223372036854775808 is
    // 2^63, one past the signed 64-bit maximum.
    check({
        {kIntakeReader, kIntake, ""},
        {kIntakeReader, with(kIntake, "x", 1), ""},
        {kIntakeReader, without(kIntake, {"workTypes", "workNotes"}), "missing field `workTypes`"},
        {kIntakeReader, with(kIntake, "capacityMeasurements", {1, "a", nullptr, {{"k", json::array()}}}), ""},
        {kIntakeReader, with(kIntake, "capacityMeasurements", nullptr), "invalid type: null, expected a sequence"},
        {kIntakeReader, with(kIntake, "workTypes", {3}), "invalid type: integer `3`, expected a string"},
        {kIntakeReader, {1, json::array(), json::array(), "", nullptr}, ""},
        {kIntakeReader, {1, json::array(), json::array(), ""},
         "invalid length 4, expected struct CapabilityIntake with 6 elements"},
        {kIntakeReader, {1, json::array(), json::array(), "", nullptr, json::array(), 7},
         "invalid length 7, expected fewer elements in array", true},
        {kPlanReader, with(kPlan, "included", "true"), "invalid type: string \"true\", expected a boolean"},
        {kPlanReader, without(kPlan, {"notes"}), "missing field `notes`"},
        {kPlanReader, {{"runtimeId", "codex"}}, "missing field `label`"},
        {kPlanReader, with(kPlan, "quotaWindow", "minute"), ""},
        {kProposalSeatReader, kProposalSeat, ""},
        {kProposalSeatReader, with(kProposalSeat, "x", 1),
         "unknown field `x`, expected one of `agentId`, `task`, `rationale`, `workload`, `capacityExplanation`, "
         "`resetAt`, `heldUntilReset`"},
        {kProposalSeatReader, without(kProposalSeat, {"heldUntilReset"}), "missing field `heldUntilReset`"},
        {kProposalSeatReader, without(kProposalSeat, {"resetAt"}), ""},
        {kProposalSeatReader, with(kProposalSeat, "resetAt", 9223372036854775808u),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {kProposalSeatReader, with(kProposalSeat, "resetAt", 1.5), "invalid type: floating point `1.5`, expected i64"},
        {kProposalSeatReader, {"a", "", "", "light", "", nullptr, true}, ""},
    });
}

// The last three members may be absent by name, but the positional form needs all six elements.
// The nested task uses `json::array` explicitly, because a bare `{{"a", "t"}}` would become the
// object `{"a":"t"}` instead of a list holding a pair.
TEST(TeamsRecords, SynthesisBatches) {
    check({
        {kSynthesisReader, kSynthesis, ""},
        {kSynthesisReader, with(kSynthesis, "status", "x"),
         "unknown field `status`, expected one of `batchId`, `tasks`, `requestedAt`, `summary`, `unavailableReason`, "
         "`settledAt`"},
        {kSynthesisReader, without(kSynthesis, {"requestedAt"}), "missing field `requestedAt`"},
        {kSynthesisReader, without(kSynthesis, {"batchId", "tasks"}), "missing field `batchId`"},
        {kSynthesisReader, {"batch", json::array(), "t"}, "invalid length 3, expected struct TeamSynthesis with 6 elements"},
        {kSynthesisReader, {"batch", json::array({json::array({"a", "t"})}), "t", nullptr, nullptr, nullptr}, ""},
    });
}

TEST(TeamsRecords, TeamsDelegationsSeatsAndProposals) {
    // One null more than the record has members, to test the surplus alone.
    auto positional_fourteen = positional_team(14);
    auto wrong_first = positional_team(14);
    wrong_first[0] = 5;
    // Nine positional elements give "invalid length 11": positions 9 and 10 have defaults, so
    // `createdAt` at 11 is the first one missing. Twelve elements lack only `updatedAt`, which
    // gives 12. Strictness varies inside the team as well: an extra key is refused in the proposal
    // but ignored in the orchestrator.
    check({
        {kTeamReader, kTeam, ""},
        {kTeamReader, with(kTeam, "rooms", nullptr), "invalid type: null, expected a sequence"},
        {kTeamReader, with(kTeam, "synthesis", nullptr), ""},
        {kTeamReader, with(kTeam, "proposal", {{"objective", ""}, {"assignments", {kProposalSeat}}, {"createdAt", "t"}}), ""},
        {kTeamReader, json::object(), "missing field `teamId`"},
        {kTeamReader, without(kTeam, {"packId", "updatedAt"}), "missing field `packId`"},
        {kTeamReader, with(kTeam, "execution", "idle"), "invalid type: string \"idle\", expected struct ExecutionState"},
        {kTeamReader, with(kTeam, "execution", {{"connected", "yes"}, {"detail", "d"}}),
         "invalid type: string \"yes\", expected a boolean"},
        {kTeamReader, positional_team(13), ""},
        {kTeamReader, positional_team(12), "invalid length 12, expected struct TeamRecord with 13 elements"},
        {kTeamReader, positional_team(9), "invalid length 11, expected struct TeamRecord with 13 elements"},
        {kTeamReader, positional_fourteen, "invalid length 14, expected fewer elements in array", true},
        // Element types are judged before the surplus.
        {kTeamReader, wrong_first, "invalid type: integer `5`, expected a string", true},
        {kTeamReader, with(kTeam, "proposal", {{"objective", ""}, {"assignments", json::array()}, {"createdAt", "t"}, {"x", 1}}),
         "unknown field `x`, expected one of `objective`, `assignments`, `createdAt`"},
        {kTeamReader, with(kTeam, "orchestrator", {{"identityId", "quarn"}, {"runtimeId", "c"}, {"modelId", "m"}, {"x", 1}}), ""},
        {kDelegationReader, with(kDelegation, "state", "paused"), ""},
        {kDelegationReader, {"t", "a", "Task", "idle"}, "invalid length 4, expected struct TeamDelegation with 8 elements"},
        {kAgentReader, positional(6), "invalid type: string \"x\", expected struct RoleContract"},
        {kAgentReader, {"a", "Ada", kRole, "codex", "Codex", "gpt-x"}, "invalid length 6, expected struct TeamAgent with 7 elements"},
        {kAgentReader, with(kSeat, "role", json::array()), "invalid length 0, expected struct RoleContract with 5 elements"},
    });
}

TEST(TeamsRecords, DocumentKeyOrderDepthAndDefaults) {
    // In the positional document `teams` at position 3 must be present, so three elements fail,
    // while four or five read because the later members have defaults.
    check({
        {kStateReader, {1, nullptr, nullptr, json::array()}, ""},
        {kStateReader, {1, nullptr, nullptr, json::array(), {1, json::array()}}, ""},
        {kStateReader, {1, nullptr, nullptr}, "invalid length 3, expected struct TeamsState with 6 elements"},
        {kStateReader, {1, nullptr, nullptr, json::array({"t"})}, "invalid type: string \"t\", expected struct TeamRecord"},
        {kStateReader, {-1, nullptr, nullptr, json::array()}, "invalid value: integer `-1`, expected u32"},
    });
    // A parsed value visits its keys in byte order; the text in the order written.
    const std::string both_wrong = R"({"teams":5,"activeTeamId":5,"schemaVersion":1})";
    // `activeTeamId` sorts before `teams`, so its error wins although it was written second.
    EXPECT_EQ(read_error<TeamsState>(both_wrong, false), "invalid type: integer `5`, expected a string");
    // Columns count from 1: the brace is 1, `"teams"` takes 2 to 8, the colon is 9 and the
    // offending 5 is 10.
    EXPECT_EQ(read_error<TeamsState>(both_wrong, true),
              "invalid type: integer `5`, expected a sequence at line 1 column 10");
    const std::string null_and_float = R"({"teams":null,"schemaVersion":1.5})";
    EXPECT_EQ(read_error<TeamsState>(null_and_float, false), "invalid type: floating point `1.5`, expected u32");
    // For a word the position is its last character: `null` fills columns 10 to 13.
    EXPECT_EQ(read_error<TeamsState>(null_and_float, true), "invalid type: null, expected a sequence at line 1 column 13");
    // Only the text reader can be tested for this, since parsing to a value would already have
    // merged the two keys. The position is that of the colon after the repeated key, here column
    // 38.
    EXPECT_EQ(read_error<TeamsState>(R"({"schemaVersion":1,"teams":[],"teams":[]})", true),
              "duplicate field `teams` at line 1 column 38");
    EXPECT_EQ(read_error<TeamsState>("{\"schemaVersion\":1,\n\"teams\":[],\"teams\":[]}", true),
              "duplicate field `teams` at line 2 column 19");
    // Repeated keys are also caught inside nested records, not only at the top of the document.
    EXPECT_EQ(read_error<TeamsState>(R"({"schemaVersion":1,"teams":[{"teamId":"a","teamId":"b"}]})", true),
              "duplicate field `teamId` at line 1 column 51");
    // A trailing comma inside the stored teams list.
    const auto team_text = write_teams_record(read_teams_record<TeamRecord>(kTeam).value());
    // The team text comes from the writer and is valid, so the comma is the only thing wrong with
    // the document.
    EXPECT_TRUE(read_error<TeamsState>(R"({"schemaVersion":1,"teams":[)" + team_text + ",]}", true)
                    .starts_with("trailing comma at line 1 column "));

    // Nesting: the document, its intake, the measurements list, then arrays inside it.
    const auto nested = [](int levels) {
        // The document and the intake are two levels, and the brackets supply the rest, the first
        // being the measurements list itself. For 127 levels that makes 125 brackets.
        const int inner = levels - 2;
        return R"({"schemaVersion":1,"teams":[],"intake":{"schemaVersion":1,"runtimes":[],"workTypes":[],"workNotes":"","capacityMeasurements":)" +
               std::string(inner, '[') + std::string(inner, ']') + "}}";
    };
    // 127 levels are the deepest that read; one more is refused. The two calls pin both sides of
    // the limit.
    EXPECT_EQ(read_error<TeamsState>(nested(127), true), "");
    EXPECT_TRUE(read_error<TeamsState>(nested(128), true).starts_with("recursion limit exceeded at line 1 column "))
        << read_error<TeamsState>(nested(128), true);

    const auto minimal = read_teams_record<TeamsState>({{"schemaVersion", 1}, {"teams", json::array()}});
    ASSERT_TRUE(minimal.has_value());
    const auto written = write_teams_record(*minimal);
    // Members absent from the input are written with their defaults: null for the active team and
    // the intake, an empty ledger with schema version 1, and empty lists. Text is compared rather
    // than parsed JSON, so the order of the keys is part of the check.
    EXPECT_EQ(written,
              R"({"schemaVersion":1,"activeTeamId":null,"intake":null,"teams":[],)"
              R"("outcomeLedger":{"schemaVersion":1,"entries":[]},"dispatchAuthorities":[],"dispatchAcknowledgments":[]})");
    EXPECT_EQ(written.size(), 167u);
}

TEST(TeamsRecords, WrittenInDeclarationOrderWithoutUnknownKeys) {
    // An absent summary status is left out of the output altogether. That is the exception here:
    // an absent receipt `locator`, for one, is written as null.
    const auto summary = read_teams_record<AgentSnapshotSummary>(without(kSummary, {"status"})).value();
    EXPECT_EQ(write_teams_record(summary), R"({"outcome":"Done","keyFindings":["f"],"openQuestions":[]})");
    EXPECT_EQ(write_teams_record(read_teams_record<AgentSnapshotSummary>(kSummary).value()),
              R"({"status":"done","outcome":"Done","keyFindings":["f"],"openQuestions":[]})");
    EXPECT_EQ(write_teams_record(read_teams_record<SnapshotReceipt>(without(kReceipt, {"locator"})).value()),
              R"({"receiptId":"r.1","kind":"file","label":"a.md","locator":null})");
    // An absent list comes back as an empty list, not as null, which the reader would refuse.
    EXPECT_EQ(write_teams_record(read_teams_record<JudgmentRoomRecord>(without(kRoom, {"interjections"})).value()),
              R"({"roomId":"room","artifactSnapshotId":"snapshot.1","reviewers":[{"agentId":"a","taskId":"t"},)"
              R"({"agentId":"a","taskId":"t"}],"interjections":[],"convenedAt":"2026-12-01T00:00:00.000Z"})");
    const auto intake =
        read_teams_record<CapabilityIntake>(with(kIntake, "capacityMeasurements", {1, "a", nullptr, {{"k", json::array()}}}));
    // Compared as parsed JSON, so only the content of the mixed measurements matters, not their
    // formatting.
    EXPECT_EQ(json::parse(write_teams_record(intake.value()))["capacityMeasurements"],
              (json{1, "a", nullptr, {{"k", json::array()}}}));
    EXPECT_EQ(write_teams_record(read_teams_record<CapabilityIntake>(kIntake).value()),
              R"({"schemaVersion":1,"runtimes":[{"runtimeId":"codex","label":"Codex","included":true,"planName":"Pro",)"
              R"("rateLimit":null,"quotaLimit":null,"quotaWindow":null,"notes":""}],"workTypes":["research"],)"
              R"("workNotes":"","completedAt":null,"capacityMeasurements":[]})");
    EXPECT_EQ(write_teams_record(read_teams_record<TeamProposalSeat>(kProposalSeat).value()),
              R"({"agentId":"a","task":"","rationale":"","workload":"light","capacityExplanation":"",)"
              R"("resetAt":-5,"heldUntilReset":false})");
    // The unknown `note` is dropped, so reading and writing a record loses any key that the type
    // does not know.
    EXPECT_EQ(write_teams_record(read_teams_record<DelegationOutcomeEntry>(with(kEntry, "note", "x")).value()),
              R"({"schemaVersion":1,"entryId":"outcome.1","teamId":"team","agentId":"a","roleId":"r","runtimeId":"codex",)"
              R"("runtimeKind":"codex","modelId":"gpt-x","taskId":"t","taskTitle":"Task","outcome":"FAILED",)"
              R"("assignedAt":null,"startedAt":null,"finishedAt":"2026-12-01T00:00:00.000Z","wallTimeMs":null,)"
              R"("retryCount":0,"blockedReason":null,"snapshotId":null,"receiptCount":0})");
    EXPECT_EQ(write_teams_record(read_teams_record<TeamSynthesis>(kSynthesis).value()),
              R"({"batchId":"batch","tasks":[{"agentId":"a","taskId":"t"}],"requestedAt":"2026-12-01T00:00:00.000Z",)"
              R"("summary":null,"unavailableReason":null,"settledAt":null})");
    // A team read from its positional form is written as an object, every key present.
    const auto team = read_teams_record<TeamRecord>(positional_team(13)).value();
    const auto team_json = json::parse(write_teams_record(team));
    // `rooms` was an empty list in the positional input and stays one, while `synthesis` keeps its
    // key with a null value.
    EXPECT_EQ(team_json["rooms"], json::array());
    EXPECT_TRUE(team_json["synthesis"].is_null());
    // Thirteen keys match the thirteen positions, which shows that nothing was left out for being
    // null or empty.
    EXPECT_EQ(team_json.size(), 13u);
    // Text and value readers agree on the same document.
    const auto from_text = read_teams_record_text<TeamRecord>(write_teams_record(team)).value();
    // Closes the circle from positional value to record, object text and record again. A member
    // that was written but not read back, or the reverse, would show here once its value differs
    // from the default.
    EXPECT_EQ(from_text, team);
}

}  // namespace
}  // namespace orvel::teams_records_test
