/*
 * Pins the JSON forms of the overwatch records, both the exact text that the writers produce and
 * the inputs and error messages of the readers. Append requests are read from parsed JSON values,
 * while stored receipts are read from text, so that trailing characters and duplicate fields can
 * be noticed. One sample receipt serves the writing and the reading tests, which ties the two
 * directions together.
 */
#include "overwatch/overwatch_records.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

using nlohmann::json;

// Flattens a request into one line, so a single string comparison covers every field or the error.
// A missing time gets a marker text of its own, which keeps it apart from an empty one.
std::string read_request(std::string_view text) {
    auto request = AppendWorkEventRequest_deserialize_value(json::parse(text));
    if (!request) return "error: " + request.error();
    return request->work_id + "|" + request->idempotency_key + "|" + request->occurred_at.value_or("<none>") + "|" +
           request->actor_id + "|" + WorkEventBody_write_json(request->event);
}

TEST(OverwatchRecords, AppendRequestReadsTheObjectAndTheFiveElementArray) {
    // Inputs below may leave out the detail, yet the event is written back with an explicit null.
    constexpr std::string_view lost = R"({"type":"observation_lost","detail":null})";
    const std::string with = std::string("w|k|2026-03-01T08:00:00Z|a|") + std::string(lost);
    const std::string without = std::string("w|k|<none>|a|") + std::string(lost);
    struct Case {
        std::string input, expected;
    };
    // Missing fields are reported in the order of the record, so workId is named although the
    // event is missing too. Unknown members such as "extra" are ignored. In an array the elements
    // are read before the surplus is noticed: six elements with a number as key give the type
    // error, not the length error. The event may itself be an array of its type and its detail.
    const Case cases[] = {
        {R"({"workId":"w","idempotencyKey":"k","occurredAt":"2026-03-01T08:00:00Z","actorId":"a","event":{"type":"observation_lost"}})",
         with},
        {R"({"workId":"w","idempotencyKey":"k","occurredAt":null,"actorId":"a","event":{"type":"observation_lost"}})",
         without},
        {R"({"workId":"w","idempotencyKey":"k","actorId":"a","event":{"type":"observation_lost"},"extra":{"x":[1]}})",
         without},
        {R"({"workId":"w","idempotencyKey":"k","occurredAt":5,"actorId":"a","event":{"type":"observation_lost"}})",
         "error: invalid type: integer `5`, expected a string"},
        {R"({"workId":"w","idempotencyKey":"k","event":{"type":"observation_lost"}})", "error: missing field `actorId`"},
        {R"({"idempotencyKey":"k","actorId":"a"})", "error: missing field `workId`"},
        // Keys come in ascending order: actorId is met before workId.
        {R"({"workId":1,"idempotencyKey":"k","actorId":2,"event":{"type":"observation_lost"}})",
         "error: invalid type: integer `2`, expected a string"},
        {R"({"workId":"w","idempotencyKey":"k","actorId":"a","event":{"type":"Lost"}})",
         "error: unknown variant `Lost`, expected one of `lifecycle_observed`, `observation_lost`, "
         "`observation_restored`, `interrupt_requested`, `interrupt_acknowledged`, `evidence_claimed`, "
         "`evidence_verdict`, `terminal_reported`"},
        {R"(["w","k","2026-03-01T08:00:00Z","a",{"type":"observation_lost"}])", with},
        {R"(["w","k",null,"a",["observation_lost",null]])", without},
        {R"(["w","k",null,"a"])", "error: invalid length 4, expected struct AppendWorkEventRequest with 5 elements"},
        {R"(["w","k",null,"a",{"type":"observation_lost"},1])",
         "error: invalid length 6, expected fewer elements in array"},
        {R"(["w",7,null,"a",{"type":"observation_lost"},1])", "error: invalid type: integer `7`, expected a string"},
        {R"("w")", "error: invalid type: string \"w\", expected struct AppendWorkEventRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_request(c.input), c.expected) << c.input;
}

// The proof lists b before a on purpose, so that the writer's sorting shows. The proof hash is
// carried as plain text: nothing here derives it from the proof or compares the two.
TerminalReceipt sample_receipt() {
    return {.receipt_id = "overwatch.terminal-receipt.r",
            .event_id = "overwatch.event.e",
            .work_id = "w",
            .local_sequence = 3,
            .outcome = TerminalOutcome::cancelled,
            .summary = "s",
            .proof = json::parse(R"({"b":1,"a":[1.0,"x"]})"),
            .proof_hash = "7b7d",
            .redaction_count = 2};
}

TEST(OverwatchRecords, WritersFollowTheTablesWithNullsAndSortedProofs) {
    const auto receipt = sample_receipt();
    // The proof members come out sorted, and 1.0 stays a decimal number instead of shrinking to 1.
    const std::string receipt_text =
        R"({"receiptId":"overwatch.terminal-receipt.r","eventId":"overwatch.event.e","workId":"w","localSequence":3,)"
        R"("outcome":"cancelled","summary":"s","proof":{"a":[1.0,"x"],"b":1},"proofHash":"7b7d","redactionCount":2})";
    EXPECT_EQ(TerminalReceipt_write_json(receipt), receipt_text);

    // Just the two ids are set, so this text also pins the defaults of a new snapshot. Missing
    // values are written as null and not left out.
    const WorkSnapshot fresh{.owner_account_ref = "account.7", .work_id = "w"};
    EXPECT_EQ(WorkSnapshot_write_json(fresh),
              R"({"ownerAccountRef":"account.7","workId":"w","lifecycle":"never_started","evidence":"unverified",)"
              R"("observation":"observed","interruptRequested":false,"interruptAcknowledged":false,)"
              R"("lastLocalSequence":0,"lastEventId":null,"terminalReceipt":null})");

    // The times are in forms that the writer must pass through unchanged: a space as separator,
    // and a single fraction digit.
    WorkEventRecord record{.owner_account_ref = "account.7",
                           .work_id = "w",
                           .event_id = "overwatch.event.e",
                           .idempotency_key = "k",
                           .local_sequence = 3,
                           .occurred_at = "2026-03-01 08:15:30Z",
                           .received_at = "2026-03-01T08:15:31.5+00:00",
                           .event = {WorkEventBody::InterruptRequested{}},
                           .authority_kind = WorkAuthorityKind::independent_verifier,
                           .authority_id = "v",
                           .redaction_count = 0,
                           .terminal_receipt = std::nullopt};
    const std::string record_text =
        R"({"ownerAccountRef":"account.7","workId":"w","eventId":"overwatch.event.e","idempotencyKey":"k",)"
        R"("localSequence":3,"occurredAt":"2026-03-01 08:15:30Z","receivedAt":"2026-03-01T08:15:31.5+00:00",)"
        R"("event":{"type":"interrupt_requested","reason":null},"authorityKind":"independent_verifier",)"
        R"("authorityId":"v","redactionCount":0,"terminalReceipt":null})";
    EXPECT_EQ(WorkEventRecord_write_json(record), record_text);

    // Starts from the fresh snapshot, so the interrupt flags keep their false defaults in the text
    // below.
    WorkSnapshot settled = fresh;
    settled.lifecycle = WorkLifecycle::cancelled;
    settled.evidence = EvidenceState::claimed;
    settled.observation = ObservationState::lost;
    settled.last_local_sequence = 3;
    settled.last_event_id = "overwatch.event.e";
    settled.terminal_receipt = receipt;
    // Reusing the record and receipt texts shows that nested records are written exactly as they
    // are alone. The closing braces end the snapshot and then the result.
    EXPECT_EQ(AppendWorkEventResult_write_json({true, record, settled}),
              R"({"inserted":true,"event":)" + record_text +
                  R"(,"snapshot":{"ownerAccountRef":"account.7","workId":"w","lifecycle":"cancelled",)"
                  R"("evidence":"claimed","observation":"lost","interruptRequested":false,)"
                  R"("interruptAcknowledged":false,"lastLocalSequence":3,"lastEventId":"overwatch.event.e",)"
                  R"("terminalReceipt":)" +
                  receipt_text + "}}");
}

TEST(OverwatchRecords, StoredReceiptTextReadsBackStrictly) {
    const auto receipt = sample_receipt();
    const auto text = TerminalReceipt_write_json(receipt);
    EXPECT_EQ(TerminalReceipt_deserialize(text), receipt);
    // Whitespace after the value is accepted; any other character there is refused, as the "x"
    // further down shows.
    EXPECT_EQ(TerminalReceipt_deserialize(text + " \n\t"), receipt);
    // Sends each outcome through its written name and back, so a name that differs between writer
    // and reader would show.
    for (const auto outcome : {TerminalOutcome::succeeded, TerminalOutcome::failed, TerminalOutcome::cancelled}) {
        auto other = receipt;
        other.outcome = outcome;
        EXPECT_EQ(TerminalReceipt_deserialize(TerminalReceipt_write_json(other)).value().outcome, outcome);
    }
    auto general = json::parse(text);
    // An outcome may also be an object whose one member is the name with a null value. It reads
    // the same as the plain string.
    general["outcome"] = {{"failed", nullptr}};
    EXPECT_EQ(TerminalReceipt_deserialize(general.dump()).value().outcome, TerminalOutcome::failed);
    // The array form lists the nine fields in the order in which the writer puts them.
    EXPECT_EQ(TerminalReceipt_deserialize(
                  R"(["r","e","w",3,"cancelled","s",{"a":[1.0,"x"],"b":1},"7b7d",2])")
                  .value()
                  .receipt_id,
              "r");

    // Gives the word "read" on success, so an input accepted by mistake fails the prefix checks
    // below.
    const auto error_of = [](const std::string& input) {
        auto read = TerminalReceipt_deserialize(input);
        return read ? std::string("read") : read.error();
    };
    // The checks compare the start of the message, so whatever follows it is left open.
    EXPECT_TRUE(error_of(text + "x").starts_with("trailing characters at line 1"));
    auto without_proof = json::parse(text);
    // The reader does not fill in a null proof when the member is absent.
    without_proof.erase("proof");
    EXPECT_TRUE(error_of(without_proof.dump()).starts_with("missing field `proof`"));
    auto capitalised = json::parse(text);
    // Outcome names are case sensitive.
    capitalised["outcome"] = "Cancelled";
    EXPECT_TRUE(error_of(capitalised.dump())
                    .starts_with("unknown variant `Cancelled`, expected one of `succeeded`, `failed`, `cancelled`"));
    // The duplicate is reported although most fields are missing as well, so it is noticed while
    // reading, before the check for completeness.
    EXPECT_TRUE(error_of(R"({"receiptId":"a","receiptId":"b"})").starts_with("duplicate field `receiptId`"));
    // Eight elements stop just before the redaction count, which has no default either.
    EXPECT_TRUE(error_of(R"(["r","e","w",3,"cancelled","s",null,"7b7d"])")
                    .starts_with("invalid length 8, expected struct TerminalReceipt with 9 elements"));
}

}  // namespace
}  // namespace orvel
