/*
 * Pins the exact text that continuity records are written as, and what the lenient readers of
 * stored JSON give back for bad input. One sample acknowledgement is written in its compact form,
 * then given events and a gap and turned into a JSON value, so both member orders are covered. The
 * other tests build their input in place and share no state with it.
 */
#include "ombrel/ledger/continuity_baseline_reset_receipt.h"

#include <gtest/gtest.h>

#include "core/canonical_json.h"
#include "core/json.h"
#include "ombrel/wire/continuity_sync_messages.h"

namespace orvel {
namespace {

// Leaves event_ids and gaps empty and two cursor options unset, so the first expectation shows
// empty lists written as [] and unset options as null, not dropped.
ContinuityAck sample_ack() {
    ContinuityAck ack;
    ack.protocol_id = "vaskerune.continuity.sync.v1";
    ack.version = 1;
    ack.message_type = "ack";
    ack.account_ref = "account.42";
    ack.ack_id = "ack.one";
    ack.device_id = "device.phone.one";
    ack.stream_id = "stream.memory.a";
    ack.accepted_through_sequence = 6;
    ack.cursor = {"stream.memory.a", 6, std::nullopt, std::nullopt, "cursor_56b051161690d299"};
    return ack;
}

TEST(ContinuityRecordWriters, AckKeepsItsOrderAndItsEmptyLists) {
    auto ack = sample_ack();
    const std::string cursor =
        R"({"streamId":"stream.memory.a","lastSequence":6,"lastEventId":null,"lastHlc":null,"opaque":"cursor_56b051161690d299"})";
    EXPECT_EQ(ContinuityAck_write_json(ack),
              R"({"protocolId":"vaskerune.continuity.sync.v1","version":1,"messageType":"ack","accountRef":"account.42",)"
              R"("ackId":"ack.one","deviceId":"device.phone.one","streamId":"stream.memory.a",)"
              R"("acceptedThroughSequence":6,"eventIds":[],"cursor":)" +
                  cursor + R"(,"gaps":[]})");

    ack.event_ids = {"evt.4", "evt.5"};
    // Positional order is account, stream, expected, observed, missing from, missing through: 2
    // was expected and 4 observed, so 2 to 3 are missing. The account is set here but is absent
    // from the written gap.
    ack.gaps = {{"account.42", "stream.memory.a", 2, 4, 2, 3}};
    const auto value = ContinuityAck_serialize(ack);
    EXPECT_EQ(value.size(), 11u);
    EXPECT_EQ(value["gaps"][0].dump(),
              R"({"expectedSequence":2,"missingFrom":2,"missingThrough":3,"observedSequence":4,"streamId":"stream.memory.a"})");
    // What the signed request covers: the same value, members sorted.
    EXPECT_TRUE(canonical_json_text(value).value().starts_with(
        R"({"acceptedThroughSequence":6,"accountRef":"account.42","ackId":"ack.one","cursor":{"lastEventId":null,)"));
}

TEST(ContinuityRecordWriters, ResetReceiptClockAndSignatureTexts) {
    EXPECT_EQ(ContinuityBaselineResetReceipt_to_json_string(
                  {"account.42", "receipt.reset.1", "stream.memory.a", "reset", 9, 9, 2, "2026-03-01T08:00:00Z"}),
              R"({"accountRef":"account.42","receiptId":"receipt.reset.1","streamId":"stream.memory.a",)"
              R"("status":"reset","priorMaxSequence":9,"archivedCount":9,"abandonedGapCount":2,)"
              R"("resetAt":"2026-03-01T08:00:00Z"})");
    EXPECT_EQ(ContinuityHlc_write_json({"2026-03-01T08:00:00Z", -1, "device.orvel.local"}),
              R"({"wallTime":"2026-03-01T08:00:00Z","counter":-1,"nodeId":"device.orvel.local"})");
    EXPECT_EQ(ContinuitySignatureMetadata_write_json({"Ed25519", "key.\"one\"", "c2ln"}),
              R"({"algorithm":"Ed25519","keyId":"key.\"one\"","value":"c2ln"})");
}

TEST(ContinuityRecordWriters, StoredJsonIsReadLeniently) {
    // An object that repeats a key counts as unreadable too, although a plain nlohmann parse would
    // keep the last value.
    for (std::string_view text : {"", "{\"a\":", "plain words", "{\"a\":1,\"a\":2}"})
        EXPECT_EQ(parse_json_text_or_empty_object(text), nlohmann::ordered_json::object()) << text;
    // Valid JSON of another kind comes back as it is, so a caller cannot count on getting an
    // object.
    EXPECT_EQ(parse_json_text_or_empty_object("[1,2]"), nlohmann::ordered_json::parse("[1,2]"));
    EXPECT_EQ(parse_json_text_or_empty_object(" \"x\" "), "x");

    struct Case {
        std::string_view text;
        std::vector<std::string> list;
    };
    // One element that is not a string empties the whole list: ["a",null] gives {} and not {"a"}.
    const Case cases[] = {
        {R"(["a","b"])", {"a", "b"}}, {"[]", {}},         {"[1]", {}},        {R"(["a",null])", {}},
        {"x", {}},                    {R"({"a":"b"})", {}}, {R"("a")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_string_list_json_or_empty(c.text), c.list) << c.text;
}

}  // namespace
}  // namespace orvel
