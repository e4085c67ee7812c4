/*
 * Drives the acknowledgement side of a continuity sync: events are pushed, a page is pulled, and
 * an ack built from that page goes to the handler. The pull leaves a served-cursor row that the
 * ack must match exactly and that an accepted ack consumes, so the next new ack needs a fresh
 * pull. The tests share the fixture's database and clock, and count rows to show that retries and
 * refusals write nothing. Each request captures the account authority anew.
 */
#include "ombrel/ledger/continuity_ack_handling.h"

#include <gtest/gtest.h>

#include <functional>

#include "continuity_push_fixture.h"
#include "ombrel/ledger/continuity_pull.h"

namespace orvel {
namespace {

class ContinuityAcknowledgement : public testing::ContinuityPushHandling {
protected:
    // The base setup runs first and stream_ is set after it, so this value is the one that stays.
    // pull() and ack_of() name stream.alpha literally, so pushes have to land there too.
    void SetUp() override {
        ContinuityPushHandling::SetUp();
        stream_ = "stream.alpha";
    }
    // last is the sequence the phone already holds: 0 asks from the start, 6 asks for 7 and up. A
    // successful pull also writes, since it records the page served to the device.
    Result<ContinuityPullResponse> pull(std::int64_t last = 0) {
        const auto captured = capture_account_authority(db()).value();
        return handle_continuity_pull(
            {db(), data_keys_, kSession, *verifier_, "device.desktop.one", captured, clock_},
            {"vaskerune.continuity.sync.v1", 1, "pull", "account.42", "pull.one", "device.phone.one",
             {{"stream.alpha", last, std::nullopt, std::nullopt, "cursor_start_0000"}}, 100});
    }
    // Takes the accepted sequence from the page's own cursor and the event ids in page order, so
    // the ack agrees with what was served. The page must hold at least one cursor.
    static ContinuityAck ack_of(const ContinuityPullResponse& page, std::string ack_id = "ack.one") {
        ContinuityAck ack{"vaskerune.continuity.sync.v1", 1, "ack", "account.42", std::move(ack_id),
                          "device.phone.one", "stream.alpha", page.cursors[0].last_sequence, {}, page.cursors[0], {}};
        for (const auto& event : page.events) ack.event_ids.push_back(event.event_id);
        return ack;
    }
    Status acknowledge(const ContinuityAck& ack, TrustedDeviceSession session = kSession) {
        const auto captured = capture_account_authority(db()).value();
        return handle_continuity_ack({db(), data_keys_, session, *verifier_, captured, clock_}, ack);
    }
    // Sums the three places an acknowledgement touches. After a pull alone the sum is 1, the
    // served page; after a first accepted ack it is 2, one cursor and one receipt, with the served
    // row gone.
    std::int64_t ack_rows() {
        return count("SELECT (SELECT COUNT(*) FROM ombrel_continuity_cursors) + (SELECT COUNT(*) FROM "
                     "ombrel_continuity_receipts WHERE kind = 'ack') + (SELECT COUNT(*) FROM "
                     "ombrel_continuity_served_cursors)");
    }
};

TEST_F(ContinuityAcknowledgement, AStreamAdoptedAboveOneCanBeAcknowledged) {
    // Two events at 5 and 6 reach an empty stream, which takes 5 as its start, so 1 to 4 do not
    // count as missing when 6 is acknowledged.
    const auto pushed = handle(decode(push_body("request.one", 2, "2026-03-01T07:59:00Z", 5)));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->adopted_sequence, 5);
    const auto page = pull();
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->events.size(), 2u);
    const auto ack = ack_of(*page);
    EXPECT_EQ(ack.accepted_through_sequence, 6);
    // The streamed text is evaluated only when the assertion fails, so a passing run acknowledges
    // once here.
    ASSERT_TRUE(acknowledge(ack)) << acknowledge(ack).error();
    EXPECT_EQ(db().query_scalar<std::string>("SELECT last_sequence || ' ' || last_event_id || ' ' || opaque || ' ' || "
                                             "acknowledged_at FROM ombrel_continuity_cursors")
                  .value(),
              "6 evt.phone.request.one.6 " + page->cursors[0].opaque + " 2026-03-01T08:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_served_cursors"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'ack' AND receipt_id = 'ack.one' "
                    "AND request_id = 'ack.one' AND status = 'accepted' AND device_id = 'device.phone.one'"),
              1);

    // The identical retry is answered without a write, gaps carrying an account
    // reference included; other content under the id is refused.
    const auto rows = ack_rows();
    // The clock moves so that a rewrite of the cursor row would show as 08:01 in updated_at.
    clock_.advance(std::chrono::minutes(1));
    EXPECT_TRUE(acknowledge(ack));
    EXPECT_EQ(ack_rows(), rows);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT updated_at FROM ombrel_continuity_cursors").value(),
              "2026-03-01T08:00:00Z");
    auto with_gaps = ack;
    with_gaps.ack_id = "ack.two";
    // Expected 9 and observed 11 leave 9 and 10 missing. The range lies above 7, the sequence this
    // ack accepts.
    with_gaps.gaps = {{"account.42", "stream.alpha", 9, 11, 9, 10}};
    // Event 7 links to the content hash of event 6, the second on the page, and so continues the
    // stream.
    ASSERT_TRUE(handle(decode(push_body("request.one", 1, "2026-03-01T07:59:00Z", 7, page->events[1].integrity.content_hash)),
                       "idem.seven"));
    // The first ack consumed its served page, so this one takes its ids and cursor from a new
    // pull, which starts after 6 and finds event 7.
    const auto next = pull(6);
    ASSERT_TRUE(next) << next.error();
    with_gaps.event_ids = {next->events[0].event_id};
    with_gaps.cursor = next->cursors[0];
    with_gaps.accepted_through_sequence = 7;
    ASSERT_TRUE(acknowledge(with_gaps)) << acknowledge(with_gaps).error();
    EXPECT_TRUE(acknowledge(with_gaps));
    auto changed = with_gaps;
    // Only the end of the gap moves, from 10 to 9, so the refusal shows that gaps are part of the
    // content compared under an ack id.
    changed.gaps[0].missing_through = 9;
    EXPECT_EQ(acknowledge(changed).error(), "ack_id_reuse: acknowledgement id was reused with different content");
}

TEST_F(ContinuityAcknowledgement, ARetriedLostGapPushIsAGapAgain) {
    auto body = push_body("request.one", 2, "2026-03-01T07:59:00Z", 5, std::string(64, 'a'));
    // One request now carries 5, 6 and 9, which leaves 7 and 8 missing.
    body["events"].push_back(push_body("request.one", 1, "2026-03-01T07:59:00Z", 9, std::string(64, 'b'))["events"][0]);
    const auto push = decode(body);
    EXPECT_EQ(handle(push, "idem.lost")->status, "gap-detected");
    // Key and content are the same as before, yet the push is not answered as settled: the gap is
    // still open and is reported again.
    const auto retried = handle(push, "idem.lost");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->status, "gap-detected");
    // The open gap starts above the page, so the page can still be acknowledged.
    const auto page = pull();
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->sync_state, "gap-detected");
    EXPECT_TRUE(acknowledge(ack_of(*page)));
}

TEST_F(ContinuityAcknowledgement, RefusalsComeInCheckOrderAndWriteNothing) {
    ASSERT_TRUE(handle(decode(push_body("request.one", 3))));
    const auto page = pull();  // two phone events fill the answer
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->events.size(), 2u);
    const auto ack = ack_of(*page);
    // Each case starts from the valid ack and session and alters them through change; error is the
    // full text expected back.
    struct Case {
        const char* name;
        std::function<void(ContinuityAck&, TrustedDeviceSession&)> change;
        std::string error;
    };
    // The rows follow the order of the checks. The "another account" row also sets version 2 and
    // still gets the account error, which shows that the account is checked before the version.
    const Case cases[] = {
        {"account not canonical", [](auto& a, auto&) { a.account_ref = "account.042"; },
         "account authority reference is not canonical"},
        {"another account", [](auto& a, auto&) { a.account_ref = "account.7"; a.version = 2; },
         "account_authority_denied: request belongs to another account"},
        {"version", [](auto& a, auto&) { a.version = 2; }, "Unsupported continuity protocol version"},
        {"message type", [](auto& a, auto&) { a.message_type = "pull"; }, "Expected continuity ack message"},
        {"blank proof", [](auto&, auto& s) { s.proof = ""; },
         "Continuity request authentication requires a device-bound Ed25519 or ES256 proof"},
        {"ack id", [](auto& a, auto&) { a.ack_id = "A"; }, "Continuity ackId is not a contract identifier"},
        {"device id", [](auto& a, auto&) { a.device_id = "D"; }, "Continuity deviceId is not a contract identifier"},
        {"stream id", [](auto& a, auto&) { a.stream_id = "S"; }, "Continuity streamId is not a contract identifier"},
        {"another device", [](auto& a, auto&) { a.device_id = "device.phone.two"; },
         "Continuity ack deviceId does not match the session-bound trusted device"},
        {"through differs", [](auto& a, auto&) { a.accepted_through_sequence = 1; },
         "Continuity ack cursor must match acceptedThroughSequence"},
        {"negative through",
         [](auto& a, auto&) {
             // Both sequences become -1 and so agree with each other; it is the negative value
             // that is refused, under the same text as a mismatch.
             a.accepted_through_sequence = -1;
             a.cursor.last_sequence = -1;
         },
         "Continuity ack cursor must match acceptedThroughSequence"},
        {"cursor stream", [](auto& a, auto&) { a.cursor.stream_id = "stream.beta"; },
         "Continuity ack cursor streamId does not match ack streamId"},
        {"no event ids", [](auto& a, auto&) { a.event_ids.clear(); },
         "Continuity ack requires at least one exact eventId from the served pull page"},
        {"event id", [](auto& a, auto&) { a.event_ids[1] = "E"; }, "Continuity eventIds[] is not a contract identifier"},
        {"cursor opaque", [](auto& a, auto&) { a.cursor.opaque = "short"; }, "Continuity cursor is invalid"},
        // Inside the transaction.
        {"event past the cursor",
         [](auto& a, auto&) {
             // Both are lowered to 1 together to get past the earlier match; the page's second
             // event, at 2, then lies beyond the cursor.
             a.accepted_through_sequence = 1;
             a.cursor.last_sequence = 1;
         },
         "Continuity acknowledgement references an event outside its accepted stream cursor"},
        {"other order", [](auto& a, auto&) { std::swap(a.event_ids[0], a.event_ids[1]); },
         "Continuity acknowledgement eventIds must exactly match the last served event page for this device"},
        {"cursor differs", [](auto& a, auto&) { a.cursor.opaque = "cursor_other_0000"; },
         "Continuity acknowledgement cursor does not match the last served cursor for this device"},
        {"fewer ids", [](auto& a, auto&) { a.event_ids.pop_back(); },
         "Continuity acknowledgement eventIds must exactly match the last served event page for this device"},
    };
    // Fresh copies keep one case's change out of the next, and since refusals write nothing, all
    // cases meet the same served page.
    for (const auto& c : cases) {
        auto changed = ack;
        auto session = kSession;
        c.change(changed, session);
        const auto refused = acknowledge(changed, session);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    EXPECT_EQ(ack_rows(), 1);  // the served page alone

    // An open gap at or below the acknowledged sequence refuses it; one above does not.
    ASSERT_TRUE(db().execute("INSERT INTO ombrel_continuity_gaps VALUES ('account.42', 'gap.x', 'device.phone.one', "
                             "'stream.alpha', 2, 4, 2, 3, 'requested', 't', NULL, '{}')"));
    // The ack accepts through 2 and the gap covers 2 to 3, so the gap blocks it.
    const auto gapped = acknowledge(ack);
    ASSERT_FALSE(gapped);
    EXPECT_EQ(gapped.error(), "Continuity acknowledgement has unresolved gap repair metadata");
    // Starting at 3, the gap now lies above the accepted 2. The very same ack passes, so its
    // refusal used up neither the id nor the page.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_gaps SET missing_from = 3"));
    const auto accepted = acknowledge(ack);
    ASSERT_TRUE(accepted) << accepted.error();
    // The page is consumed: the same page under a new id needs a new pull.
    auto again = ack;
    // Under its old id this would be an identical retry and would succeed.
    again.ack_id = "ack.two";
    EXPECT_EQ(acknowledge(again).error(),
              "Continuity acknowledgement requires a prior authenticated pull for the same device and stream");
    // An id already bound to a push receipt.
    const auto push_receipt = db().query_scalar<std::string>(
        "SELECT receipt_id FROM ombrel_continuity_receipts WHERE kind = 'push'");
    // The served page is still gone, so this error shows that the id is looked up among the
    // receipts before the served page is.
    again.ack_id = push_receipt.value();
    EXPECT_EQ(acknowledge(again).error(), "ack_id_reuse: acknowledgement id is already bound to another receipt");
}

TEST_F(ContinuityAcknowledgement, AMissingSequenceStopsTheAcknowledgement) {
    ASSERT_TRUE(handle(decode(push_body("request.one", 3))));
    const auto page = pull(1);
    ASSERT_TRUE(page) << page.error();
    // With 2 removed the ledger holds 1 and 3, and an ack through 3 would step over the hole.
    ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_ledger WHERE stream_sequence = 2"));
    auto ack = ack_of(*page);
    // Naming event 3 alone also departs from the page as served, but the missing sequence is what
    // gets reported.
    ack.event_ids = {"evt.phone.request.one.3"};
    EXPECT_EQ(acknowledge(ack).error(), "Continuity acknowledgement cannot advance across a missing stream sequence");
}

}  // namespace
}  // namespace orvel
