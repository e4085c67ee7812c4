/*
 * Checks the JSON form of append receipts, the rule for their status, the checks and advance of
 * cursors, and the paged read of requested gaps. The receipt tests share one sample, which is
 * written to text and reread as it stands or after a small edit. The cursor test works on plain
 * values, while the gap test inserts rows into the fixture's database and reads them back for the
 * signed-in account.
 */
#include "ombrel/ledger/continuity_receipts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "continuity_ledger_fixture.h"
#include "ombrel/ledger/continuity_gaps.h"
#include "ombrel/ledger/continuity_request_checks.h"

namespace orvel {
namespace {

// The gap's first member, its account, stays empty because the writer leaves accountRef out of
// gaps; a filled one would be lost and the equality checks would fail. The numbers agree with each
// other: 4 was expected and 7 came, so 4 to 6 are missing. The status is derived from the lists,
// so it has to be set after them.
ContinuityAppendReceipt sample_receipt() {
    ContinuityAppendReceipt receipt;
    receipt.account_ref = "account.42";
    receipt.receipt_id = "receipt.continuity.0123456789abcdef01234567";
    receipt.request_id = "request.one";
    receipt.trusted_device_id = "device.phone.one";
    receipt.stream_id = "stream.continuity.primary.one";
    receipt.accepted_event_ids = {"evt.a", "evt.b"};
    receipt.replayed_event_ids = {"evt.c"};
    receipt.gaps = {{"", "stream.continuity.primary.one", 4, 7, 4, 6}};
    receipt.conflicts = {{"conflict.sequence.abc", "sequence", "entity.one", 2, {"evt.x"}, "evt.x",
                          "stream-sequence-out-of-order", true, nlohmann::json{{"expectedSequence", 4}}}};
    receipt.created_at = "2026-03-01T08:00:00Z";
    receipt.status = continuity_append_status(receipt);
    return receipt;
}

TEST(ContinuityReceiptRecords, RoundTripAndReaderEdges) {
    const auto receipt = sample_receipt();
    const auto text = ContinuityAppendReceipt_write_json(receipt).value();
    EXPECT_TRUE(text.starts_with(R"({"accountRef":"account.42","receiptId":)")) << text;
    EXPECT_NE(text.find(R"("gaps":[{"streamId":"stream.continuity.primary.one","expectedSequence":4,)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("baselineAdopted":false,"adoptedSequence":null,"createdAt")"), std::string::npos);
    EXPECT_EQ(ContinuityAppendReceipt_deserialize(text).value(), receipt);
    EXPECT_EQ(ContinuityAppendReceipt_deserialize(text + "\n").value(), receipt);

    auto value = nlohmann::json::parse(text);
    // These three members may be absent and fall back to empty, false and no value, and the
    // unknown note is skipped. As nlohmann::json sorts its keys, the dump also shows that the
    // reader doesn't depend on member order.
    value.erase("streamId");
    value.erase("baselineAdopted");
    value.erase("adoptedSequence");
    value["note"] = {1, 2};
    const auto defaults = ContinuityAppendReceipt_deserialize(value.dump()).value();
    EXPECT_EQ(defaults.stream_id, "");
    EXPECT_FALSE(defaults.baseline_adopted);
    EXPECT_EQ(defaults.adopted_sequence, std::nullopt);

    struct Case {
        const char* name;
        std::string text;
        std::string error_start;
    };
    auto no_status = nlohmann::json::parse(text);
    no_status.erase("status");
    // The reader also takes an array with the members by position. ordered_json is needed because
    // it keeps the written order, where createdAt is last: the first twelve values plus created_at
    // make the full thirteen.
    auto ordered = nlohmann::ordered_json::parse(text);
    nlohmann::ordered_json twelve = nlohmann::ordered_json::array();
    for (const auto& [key, member] : ordered.items())
        if (twelve.size() < 12) twelve.push_back(member);
    auto thirteen = twelve;
    thirteen.push_back(receipt.created_at);
    EXPECT_EQ(ContinuityAppendReceipt_deserialize(thirteen.dump()).value(), receipt);
    auto fourteen = thirteen;
    fourteen.push_back(1);
    auto gap_float = nlohmann::json::parse(text);
    gap_float["gaps"][0]["missingFrom"] = 1.0;
    // The two duplicate cases lack required members, yet the duplicate is what gets reported, so
    // it is detected before the check for missing ones. A null still counts as the first
    // occurrence of adoptedSequence.
    const Case cases[] = {
        {"missing status", no_status.dump(), "missing field `status` at line 1 column "},
        {"status twice", R"({"status":"x","status":"x"})", "duplicate field `status`"},
        {"optional member twice after null", R"({"adoptedSequence":null,"adoptedSequence":1})",
         "duplicate field `adoptedSequence`"},
        {"twelve elements", twelve.dump(), "invalid length 12, expected struct ContinuityAppendReceipt with 13 elements"},
        {"fourteen elements", fourteen.dump(), "trailing characters"},
        {"trailing x", text + "x", "trailing characters"},
        {"empty", "", "EOF while parsing a value"},
        {"float gap member", gap_float.dump(), "invalid type: floating point `1.0`, expected i64"},
    };
    for (const auto& c : cases) {
        const auto read = ContinuityAppendReceipt_deserialize(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.name << ": " << read.error();
    }
}

TEST(ContinuityReceiptRecords, GapAndConflictMembers) {
    const auto receipt = sample_receipt();
    const auto text = ContinuityAppendReceipt_write_json(receipt).value();
    EXPECT_NE(text.find(R"("gaps":[{"streamId":"stream.continuity.primary.one","expectedSequence":4,"observedSequence":7,)"
                        R"("missingFrom":4,"missingThrough":6}])"),
              std::string::npos);

    struct Case {
        const char* name;
        nlohmann::json gap;
        const char* error_start;  // empty: reads
    };
    // The array form counts accountRef as its first position, hence six elements, although the
    // writer omits it. The first case shows that an accountRef in the text is kept and that -1 is
    // accepted, so the type is checked but not the sign. 9223372036854775808 is one more than the
    // largest i64.
    const Case cases[] = {
        {"accountRef kept on read",
         {{"accountRef", "account.42"}, {"streamId", "s.a"}, {"expectedSequence", 1}, {"observedSequence", 2},
          {"missingFrom", -1}, {"missingThrough", 1}},
         ""},
        {"missingFrom \"1\"",
         {{"streamId", "s.a"}, {"expectedSequence", 1}, {"observedSequence", 2}, {"missingFrom", "1"},
          {"missingThrough", 1}},
         "invalid type: string \"1\""},
        {"missingFrom beyond i64",
         {{"streamId", "s.a"}, {"expectedSequence", 1}, {"observedSequence", 2},
          {"missingFrom", 9223372036854775808u}, {"missingThrough", 1}},
         "invalid value: integer `9223372036854775808`"},
        {"five elements", {"account.42", "s.a", 1, 2, 3}, "invalid length 5, expected struct ContinuityGap with 6 elements"},
    };
    for (const auto& c : cases) {
        auto value = nlohmann::json::parse(text);
        value["gaps"] = nlohmann::json::array({c.gap});
        const auto read = ContinuityAppendReceipt_deserialize(value.dump());
        // An empty string starts with its terminator, so this is false just for the case that must
        // read; the checks after the block apply to that case alone.
        if (*c.error_start) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.name << ": " << read.error();
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_EQ(read->gaps[0].account_ref, "account.42");
        EXPECT_EQ(read->gaps[0].missing_from, -1);
    }
    auto trailing = text;
    // Finds the conflicts key, then searches backwards for the bracket that closes gaps and puts a
    // comma in front of it.
    trailing.insert(trailing.rfind(']', trailing.find(R"(,"conflicts")")), ",");
    const auto comma = ContinuityAppendReceipt_deserialize(trailing);
    ASSERT_FALSE(comma);
    EXPECT_TRUE(comma.error().starts_with("trailing comma")) << comma.error();

    auto conflict = nlohmann::json::parse(ContinuityConflictReceipt_write_json(receipt.conflicts[0]).value());
    // A null detail and an absent one differ: null is a value the member may hold, but the member
    // itself is required.
    conflict["detail"] = nullptr;
    const auto null_detail = ContinuityConflictReceipt_deserialize(conflict.dump());
    ASSERT_TRUE(null_detail) << null_detail.error();
    EXPECT_TRUE(null_detail->detail.is_null());
    conflict.erase("detail");
    const auto no_detail = ContinuityConflictReceipt_deserialize(conflict.dump());
    ASSERT_FALSE(no_detail);
    EXPECT_TRUE(no_detail.error().starts_with("missing field `detail`")) << no_detail.error();
}

// Each of the first three clears removes the reason for the current answer, which shows the
// precedence. evt.c stays in the replayed list throughout, so the last step proves that an
// accepted event outranks a replay. The stored status stays gap-detected, so the rule can't be
// reading it.
TEST(ContinuityReceiptRecords, StatusRuleTopDown) {
    auto receipt = sample_receipt();
    EXPECT_EQ(continuity_append_status(receipt), "gap-detected");
    receipt.gaps.clear();
    EXPECT_EQ(continuity_append_status(receipt), "accepted-with-conflicts");
    receipt.accepted_event_ids.clear();
    EXPECT_EQ(continuity_append_status(receipt), "conflict");
    receipt.conflicts.clear();
    EXPECT_EQ(continuity_append_status(receipt), "replayed");
    receipt.accepted_event_ids = {"evt.a"};
    EXPECT_EQ(continuity_append_status(receipt), "accepted");
}

TEST(ContinuityCursors, ChecksAndAdvances) {
    struct Case {
        const char* name;
        ContinuityCursor cursor;
        std::string error;
    };
    const ContinuityHlc hlc{"2026-03-01T10:00:00+02:00", 0, "device.phone"};
    // The opaque text must have 8 to 160 characters, both ends included, and the sequence may be 0
    // but not negative. In the short stream case the opaque text is bad too; the stream id is
    // reported, so it is checked first.
    const Case cases[] = {
        {"plain", {"stream.a.b", 0, std::nullopt, std::nullopt, std::string(8, 'o')}, ""},
        {"160 opaque", {"stream.a.b", 3, "evt.a", hlc, std::string(160, 'o')}, ""},
        {"7 opaque", {"stream.a.b", 0, std::nullopt, std::nullopt, std::string(7, 'o')}, "Continuity cursor is invalid"},
        {"161 opaque", {"stream.a.b", 0, std::nullopt, std::nullopt, std::string(161, 'o')},
         "Continuity cursor is invalid"},
        {"negative", {"stream.a.b", -1, std::nullopt, std::nullopt, std::string(8, 'o')},
         "Continuity cursor is invalid"},
        {"short stream before opaque", {"ab", 0, std::nullopt, std::nullopt, ""},
         "Continuity cursor.streamId is not a contract identifier"},
        {"event id", {"stream.a.b", 0, "Evt", std::nullopt, std::string(8, 'o')},
         "Continuity cursor.lastEventId is not a contract identifier"},
        {"wall time word", {"stream.a.b", 0, std::nullopt, ContinuityHlc{"word", 0, "device.phone"}, std::string(8, 'o')},
         "Continuity cursor HLC is invalid"},
    };
    for (const auto& c : cases) {
        const auto checked = validate_continuity_cursor(c.cursor);
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.name;
    }

    const ContinuityCursor requested{"stream.memory.a", 3, "evt.c", std::nullopt, "opaque-as-sent"};
    // The first event belongs to another stream and must have no influence; the other three
    // continue the requested position 3 as sequences 4, 5 and 6.
    std::vector<ContinuityEventEnvelope> page(4);
    page[0].stream_id = "stream.other";
    const char* ids[] = {"evt.d", "evt.e", "evt.f"};
    for (int i = 1; i <= 3; ++i) {
        page[i].stream_id = "stream.memory.a";
        page[i].stream_sequence = 3 + i;
        page[i].event_id = ids[i - 1];
        page[i].hlc = {fmt::format("2026-03-01T08:00:0{}Z", i), i, "device.phone"};
    }
    // With no event of its stream the cursor comes back whole, including the opaque text the
    // caller sent.
    EXPECT_EQ(advance_continuity_cursor(requested, std::span(page).first(1)), requested);
    const auto advanced = advance_continuity_cursor(requested, page);
    EXPECT_EQ(advanced.last_sequence, 6);
    EXPECT_EQ(advanced.last_event_id, "evt.f");
    EXPECT_EQ(advanced.last_hlc, page[3].hlc);
    EXPECT_EQ(advanced.opaque, "cursor_56b051161690d299");
}

using ContinuityRequestedGaps = testing::ContinuityLedgerWorkspace;

TEST_F(ContinuityRequestedGaps, PagesOfEightInStreamAndRangeOrder) {
    // Stores a gap of two missing numbers: parameter 5 fills both expected_sequence and
    // missing_from, so from 10 gives observed 12 and missing 10 to 11. The ASSERT returns from the
    // lambda only; a failed insert is recorded but the test runs on.
    const auto add = [this](std::string account, std::string device, std::string stream, int from, std::string status) {
        ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, "
                             "expected_sequence, observed_sequence, missing_from, missing_through, status, "
                             "requested_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?5, ?7, ?8, '2026-03-01T08:00:00Z')",
                             account, fmt::format("gap.{}.{}.{}", device, stream, from), device, stream, from,
                             from + 2, from + 1, status));
    };
    for (int from : {30, 10, 20, 40}) add("account.42", "device.phone", "stream.b", from, "requested");
    for (int from : {10, 20, 30, 40}) add("account.42", "device.phone", "stream.a", from, "requested");
    // These three rows would sort ahead of stream.a at 10 if their filter failed: one has another
    // status, one another device, one another account.
    add("account.42", "device.phone", "stream.a", 5, "abandoned");
    add("account.42", "device.other", "stream.a", 1, "requested");
    add("account.7", "device.phone", "stream.a", 1, "requested");

    auto eight = read_requested_continuity_gaps(db(), "device.phone").value();
    // Exactly eight matches fill the page and no ninth follows, so more stays false.
    EXPECT_FALSE(eight.more);
    ASSERT_EQ(eight.gaps.size(), 8u);
    EXPECT_EQ(eight.gaps[0], (ContinuityGap{"account.42", "stream.a", 10, 12, 10, 11}));
    EXPECT_EQ(eight.gaps[4].stream_id, "stream.b");
    EXPECT_EQ(eight.gaps[4].missing_from, 10);

    // The ninth match lands inside the page, at index 4 after stream.a's 40, and pushes stream.b
    // at 40 out; index 7 is then stream.b at 30.
    add("account.42", "device.phone", "stream.a", 50, "requested");
    auto more = read_requested_continuity_gaps(db(), "device.phone").value();
    EXPECT_TRUE(more.more);
    ASSERT_EQ(more.gaps.size(), 8u);
    EXPECT_EQ(more.gaps[4].missing_from, 50);
    EXPECT_EQ(more.gaps[7].missing_from, 30);

    workspace_.sign_out();
    // The rows are still stored, but the account comes from the sign-in and not from an argument,
    // so without one the read fails instead of returning an empty page.
    EXPECT_EQ(read_requested_continuity_gaps(db(), "device.phone").error(), kAccountAuthoritySignInRequired);
}

}  // namespace
}  // namespace orvel
