/*
 * Pushes phone events through the append path and checks the receipt together with the rows left
 * in the ledger, gap, receipt, idempotency and archive tables. An empty stream adopts the first
 * sequence it is sent; after that a jump records a gap for the phone to fill. A gap left open too
 * long, or asked for in too many ranges, is abandoned: the stream is archived and starts again at
 * the phone's position. A user reset archives it as well. The tests move the fixture's clock by
 * hand, since the age of a gap decides the outcome.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "account/account_authority.h"
#include "continuity_push_fixture.h"
#include "core/continuity_envelope.h"
#include "core/database.h"
#include "core/json.h"
#include "core/sha256.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_baseline_reset.h"
#include "ombrel/ledger/continuity_gap_tracking.h"
#include "ombrel/ledger/continuity_stream_archive.h"
#include "ombrel/ledger/push_idempotency.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// 21,600 seconds before 2026-01-02T03:04:05Z, the time of the reset vectors.
const auto kFirstGapAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 21h + 4min + 5s;

// Adds builders for pushes with holes in them and readers that turn table rows into one comparable
// string. The builders share one request name, because the event ids are made from it and the
// sequence.
class ContinuityAppend : public testing::ContinuityPushHandling {
protected:
    // The stream and clock are set after the base setup so that they replace its values. Starting
    // at kFirstGapAt lets a wait of six hours end exactly at 2026-01-02T03:04:05Z.
    void SetUp() override {
        ContinuityPushHandling::SetUp();
        stream_ = "stream.alpha";
        clock_ = FixedClock(kFirstGapAt);
    }

    // Events first..first+count-1 of one phone history, so ids and hashes agree
    // between pushes.
    nlohmann::json events(int first, int count, std::optional<std::string> previous = std::nullopt) {
        // push_body takes the count before the first sequence, the reverse of this helper.
        // previous becomes the link of the first event; events(7, 2, hash) gives 7 linked to hash,
        // then 8.
        return push_body("request.alpha", count, "2026-01-01T20:00:00Z", first, std::move(previous))["events"];
    }
    // Flattens the parts in the order given, so {5, 6} and {9, 10} become one push with a hole at
    // 7 and 8. The one event push_body made is thrown away; the rest of its body serves as the
    // envelope.
    ContinuityPush push_of(const std::vector<nlohmann::json>& parts) {
        auto body = push_body("request.alpha", 1, "2026-01-01T20:00:00Z");
        body["events"] = nlohmann::json::array();
        for (const auto& part : parts)
            for (const auto& event : part) body["events"].push_back(event);
        return decode(body);
    }
    // Gives the value the following event has to carry as its previous link for the two to join.
    static std::string hash_of(const nlohmann::json& event) {
        return event["integrity"]["contentHash"].get<std::string>();
    }
    Result<ContinuityAppendReceipt> push(const std::vector<nlohmann::json>& parts, std::string_view key) {
        return handle(push_of(parts), key);
    }

    // Yields text such as "7..8 repaired", one entry per gap row, sorted by range and joined with
    // commas, or an empty string when there is no gap.
    std::string gap_rows() {
        auto rows = db().query_all(
            "SELECT missing_from || '..' || missing_through || ' ' || status FROM ombrel_continuity_gaps "
            "ORDER BY missing_from, missing_through",
            [](const db::Statement& row) { return row.column_text(0); });
        std::string joined;
        for (const auto& row : rows.value()) joined += (joined.empty() ? "" : ", ") + row;
        return joined;
    }
    // quote() keeps NULL apart from an empty text and a number apart from a text, so equal strings
    // mean equal column values. The columns are named one by one, which leaves out the archive's
    // extra ones and lets ledger and archive be compared. table is pasted into the SQL and may
    // therefore also be a subquery in parentheses.
    std::string ledger_rows(std::string_view table) {
        return db()
            .query_scalar<std::string>(fmt::format(
                "SELECT COALESCE(group_concat(row, '|'), '') FROM (SELECT quote(owner_account_ref) || quote(event_id) "
                "|| quote(source_device_id) || quote(source_runtime_id) || quote(origin_product) || quote(stream_id) "
                "|| quote(stream_sequence) || quote(hlc_wall_time) || quote(hlc_counter) || quote(hlc_node_id) || "
                "quote(occurred_at) || quote(entity_id) || quote(entity_type) || quote(operation) || quote(revision) "
                "|| quote(tombstone) || quote(correlation_id) || quote(causation_id) || quote(payload_json) || "
                "quote(content_hash) || quote(previous_event_hash) || quote(signature_algorithm) || "
                "quote(signature_key_id) || quote(signature_value) || quote(envelope_json) || quote(received_at) AS "
                "row FROM {} ORDER BY stream_sequence)",
                table))
            .value();
    }
    // Returns the opened receipt of an automatic reset, or an empty string when none was stored.
    // An empty result is how the tests assert that no reset took place.
    std::string auto_reset_receipt() {
        struct Row {
            std::string id, device, json;
        };
        const auto row = db().query_optional(
            "SELECT receipt_id, device_id, receipt_json FROM ombrel_continuity_receipts WHERE kind = "
            "'auto_baseline_reset' AND status = 'completed'",
            [](const db::Statement& r) { return Row{r.column_text(0), r.column_text(1), r.column_text(2)}; });
        if (!row.value()) return "";
        // The receipt is sealed in its column, and opening it needs the binding it belongs to:
        // receipt id, kind, device and account. The account is filled in separately on the next
        // line.
        auto binding = receipt_binding(row.value()->id, "auto_baseline_reset", row.value()->device);
        binding.account_ref = "account.42";
        return open_protected_continuity_field(data_keys_, db(), binding, row.value()->json).value();
    }
};

TEST_F(ContinuityAppend, AnEmptyStreamAdoptsThePhonesPositionAndAGapStopsThePush) {
    // 5 carries the link to history the desktop never held, as a phone's does.
    const auto five_six = events(5, 2, std::string(64, 'a'));
    const auto nine = events(9, 2, std::string(64, 'b'));  // 9 and 10: 10 is never looked at
    // The empty stream takes 5 as its start and accepts 6. It then expects 7 but sees 9, and the
    // push stops there.
    const auto receipt = push({five_six, nine}, "idem.lost");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->status, "gap-detected");
    EXPECT_EQ(receipt->accepted_event_ids,
              (std::vector<std::string>{"evt.phone.request.alpha.5", "evt.phone.request.alpha.6"}));
    EXPECT_TRUE(receipt->baseline_adopted);
    EXPECT_EQ(receipt->adopted_sequence, 5);
    ASSERT_EQ(receipt->gaps.size(), 1u);
    // The fields are expected 7, observed 9, missing from 7 through 8: the range ends one below
    // the observed sequence.
    EXPECT_EQ(receipt->gaps[0], (ContinuityGap{"account.42", "stream.alpha", 7, 9, 7, 8}));
    EXPECT_EQ(db().query_scalar<std::string>("SELECT gap_id || ' ' || device_id || ' ' || requested_at || ' ' || "
                                             "metadata_json FROM ombrel_continuity_gaps")
                  .value(),
              "conflict.gap.f2f934adbd3b75cfa23f4aca device.phone.one 2026-01-01T21:04:05Z "
              R"({"floorDistinctRangeCount":1,"floorFirstRequestedAt":"2026-01-01T21:04:05Z","gap":{"expectedSequence":7,"missingFrom":7,"missingThrough":8,"observedSequence":9,"streamId":"stream.alpha"},"lastRequestedAt":"2026-01-01T21:04:05Z","rangeRequestCount":1})");
    // A push that ended in a gap saves nothing under its key. The retry therefore goes through the
    // append again instead of getting a stored answer, which is what lets it ask for the range
    // once more.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'push' AND status = "
                    "'gap-detected'"),
              1);

    // The answer was lost: the identical retry replays 5 and 6 (5's link points
    // below the stream's baseline) and asks for the same range again.
    clock_.advance(10min);
    const auto retried = push({five_six, nine}, "idem.lost");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->status, "gap-detected");
    // What was accepted the first time is now reported as replayed, so the phone learns that 5 and
    // 6 are held although it never saw the first answer.
    EXPECT_EQ(retried->replayed_event_ids, receipt->accepted_event_ids);
    EXPECT_TRUE(retried->accepted_event_ids.empty());
    EXPECT_EQ(retried->gaps, receipt->gaps);
    // The repeated range raises the counter in the existing row. requested_at stays at the first
    // request, ten minutes earlier, so a retry does not restart the age of the gap.
    EXPECT_NE(db().query_scalar<std::string>("SELECT metadata_json FROM ombrel_continuity_gaps")
                  .value()
                  .find(R"("rangeRequestCount":2)"),
              std::string::npos);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT requested_at FROM ombrel_continuity_gaps").value(),
              "2026-01-01T21:04:05Z");

    // The phone resupplies 7 and 8: the gap is repaired and 9 follows.
    const auto seven_eight = events(7, 2, hash_of(five_six[1]));
    // Event 9 is built anew with the hash of event 8 as its link, in place of the filler link it
    // had before, because the stream now holds 8 and the two must join.
    auto nine_linked = events(9, 1, hash_of(seven_eight[1]));
    const auto resupplied = push({seven_eight, nine_linked}, "idem.resupplied");
    ASSERT_TRUE(resupplied) << resupplied.error();
    EXPECT_EQ(resupplied->status, "accepted");
    EXPECT_FALSE(resupplied->baseline_adopted);
    EXPECT_EQ(resupplied->accepted_event_ids.size(), 3u);
    EXPECT_EQ(gap_rows(), "7..8 repaired");
}

// Runs one event per push against a stream holding desktop events 1 to 3 and a phone event at 4,
// so 5 is expected next. Each row reaches one outcome: a replay or one of three conflicts.
TEST_F(ContinuityAppend, EachEventOutcomeOfTheDecisionTable) {
    // Desktop events hold 1..3 of the stream; the phone's own slots are apart.
    const auto desk = append("stream.alpha", {testing::sample_change("evt.desk.1", "project.d1", {{"title", "a"}}),
                                              testing::sample_change("evt.desk.2", "project.d2", {{"title", "b"}}),
                                              testing::sample_change("evt.desk.3", "project.d3", {{"title", "c"}})});
    ASSERT_TRUE(desk) << desk.error();
    // The phone's event at 4 has to link to the desktop's event at 3, as both sources share one
    // stream.
    const auto link = desk->back().integrity.content_hash;
    const auto first = push_body("request.one", 1, "2026-01-01T20:00:00Z", 4, link)["events"];
    ASSERT_TRUE(push({first}, "idem.first"));

    // An empty conflict_id means that no conflict is expected and the remaining columns are not
    // looked at. added holds the detail keys this rule puts on top of those common to rejected
    // events.
    struct Case {
        const char* name;
        nlohmann::json event;
        std::string status;
        std::string conflict_id;
        std::string rule;
        std::vector<std::string> candidates;
        std::string winner;
        nlohmann::json added;
    };
    // Position 2 is held by a desktop event, not by this phone, so the conflict is one of stream
    // order and not of a slot the device has used twice.
    const auto behind = push_body("request.two", 1, "2026-01-01T20:00:00Z", 2)["events"][0];
    // Another request name gives another event id, while device, stream and sequence 4 stay the
    // same.
    const auto taken = push_body("request.two", 1, "2026-01-01T20:00:00Z", 4)["events"][0];
    // The request name and sequence match the stored event, so the id is the same, but the time is
    // nine seconds later and the content hash differs.
    const auto changed = push_body("request.one", 1, "2026-01-01T20:00:09Z", 4, link)["events"][0];
    const Case cases[] = {
        {"replayed", first[0], "replayed", "", "", {}, "", {}},
        {"same id, other content", changed, "conflict",
         make_continuity_conflict_id("event-id", "evt.phone.request.one.4"), "event-id-hash-mismatch",
         {"evt.phone.request.one.4"}, "evt.phone.request.one.4",
         {{"receivedContentHash", hash_of(changed)}, {"storedContentHash", hash_of(first[0])}}},
        {"slot already taken", taken, "conflict",
         make_continuity_conflict_id("source-sequence", "device.phone.one:stream.alpha:4"),
         "source-device-stream-sequence-unique", {"evt.phone.request.one.4", "evt.phone.request.two.4"},
         "evt.phone.request.one.4", {{"existingEventId", "evt.phone.request.one.4"}}},
        {"behind the stream", behind, "conflict",
         make_continuity_conflict_id("sequence", "stream.alpha:5:evt.phone.request.two.2"),
         "stream-sequence-out-of-order", {"evt.phone.request.two.2"}, "", {{"expectedSequence", 5}}},
    };
    for (const auto& c : cases) {
        // Each case pushes under its own key, so the outcome comes from the stored events and not
        // from a saved answer.
        const auto receipt = push({nlohmann::json::array({c.event})}, std::string("idem.") + c.name);
        ASSERT_TRUE(receipt) << c.name << ": " << receipt.error();
        EXPECT_EQ(receipt->status, c.status) << c.name;
        EXPECT_TRUE(receipt->accepted_event_ids.empty()) << c.name;
        if (c.conflict_id.empty()) {
            EXPECT_TRUE(receipt->conflicts.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(receipt->conflicts.size(), 1u) << c.name;
        const auto& conflict = receipt->conflicts[0];
        EXPECT_EQ(conflict.conflict_id, c.conflict_id) << c.name;
        EXPECT_EQ(conflict.rule, c.rule) << c.name;
        EXPECT_EQ(conflict.candidate_event_ids, c.candidates) << c.name;
        EXPECT_EQ(conflict.winner_event_id, c.winner) << c.name;
        EXPECT_TRUE(conflict.retained) << c.name;
        // The expected detail is rebuilt from the pushed event itself and then extended by the
        // rule's own keys, so a missing or surplus key fails the comparison.
        auto expected_detail = build_rejected_envelope_detail(ContinuityEventEnvelope_deserialize_from_str(c.event.dump()).value());
        expected_detail.update(c.added);
        EXPECT_EQ(conflict.detail, expected_detail) << c.name;
    }
    // Only the replay is settled; conflicts keep no receipt under their key.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency"), 2);
    // Three desktop events and one phone event: no conflicting event entered the ledger.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 4);
}

TEST_F(ContinuityAppend, ReceiptIdsFollowDeviceKeyAndRequestHash) {
    // A conflict id is its kind followed by 24 hex digits. These fixed values pin the derivation:
    // a change to it would give a retried conflict another id than the one already handed out.
    EXPECT_EQ(make_continuity_conflict_id("event-id", "evt.one"), "conflict.event-id.86f24e0ee8d7c60fdccc1627");
    EXPECT_EQ(make_continuity_conflict_id("source-sequence", "device.phone.one:stream.alpha:5"),
              "conflict.source-sequence.855d90caadb930066237490d");
    EXPECT_EQ(make_continuity_conflict_id("sequence", "stream.alpha:7:evt.zero"),
              "conflict.sequence.16810870b6c25a03e217a3e7");
    const auto body = push_body("request.one", 1, "2026-01-01T20:00:00Z");
    const auto request = decode(body);
    const auto receipt = handle(request, "key-1");
    ASSERT_TRUE(receipt) << receipt.error();
    // The receipt id hashes device, key and request hash joined by colons, then keeps the first 24
    // hex digits. The same request under another key therefore gets another receipt id.
    const auto material = "device.phone.one:key-1:" + compute_continuity_push_request_hash(request).value();
    EXPECT_EQ(receipt->receipt_id, "receipt.continuity." + sha256_hex(material).substr(0, 24));
    EXPECT_EQ(sha256_hex("device.phone.one:key-1:" + sha256_hex("{}")).substr(0, 24), "62796a2970b9372a66d47177");
}

struct AbandonCase {
    const char* name;
    std::chrono::seconds wait;  // from the first request of the floor to the push of 12
    bool abandoned;
};

class ContinuityGapPatience : public ContinuityAppend, public ::testing::WithParamInterface<AbandonCase> {};

// Holds 1 to 6, asks for 7 to 9 when 10 arrives, waits, then sends 12. The first missing sequence,
// 7, is the floor in both ranges, and its age at the second push decides between another gap and a
// new baseline.
TEST_P(ContinuityGapPatience, AFloorWaitsSixHoursThenTheStreamIsRebaselined) {
    const auto history = events(1, 6);
    ASSERT_TRUE(push({history}, "idem.history"));
    const auto ten = events(10, 1, std::string(64, 'c'));
    ASSERT_EQ(push({ten}, "idem.ten")->status, "gap-detected");  // 7..9
    // Taken before the wait, since it serves both outcomes: the ledger stays as it was, or the
    // archive ends up holding exactly these rows.
    const auto ledger_before = ledger_rows("ombrel_continuity_ledger");

    clock_.advance(GetParam().wait);
    // Its link matches nothing stored. That does no harm when the stream is rebaselined, because
    // 12 is then the first event of an empty stream.
    const auto twelve = events(12, 1, std::string(64, 'd'));
    const auto receipt = push({twelve}, "idem.twelve");
    ASSERT_TRUE(receipt) << receipt.error();
    if (!GetParam().abandoned) {
        EXPECT_EQ(receipt->status, "gap-detected");
        // The second range starts at the same floor and is recorded beside the first, not in place
        // of it.
        EXPECT_EQ(gap_rows(), "7..9 requested, 7..11 requested");
        EXPECT_EQ(auto_reset_receipt(), "");
        EXPECT_EQ(ledger_rows("ombrel_continuity_ledger"), ledger_before);
        return;
    }
    EXPECT_EQ(receipt->status, "accepted");
    EXPECT_EQ(receipt->accepted_event_ids, (std::vector<std::string>{"evt.phone.request.alpha.12"}));
    EXPECT_TRUE(receipt->baseline_adopted);
    EXPECT_EQ(receipt->adopted_sequence, 12);
    EXPECT_TRUE(receipt->gaps.empty());
    // Abandoning closes both open ranges of the floor, including 7..11, which this very push
    // raised.
    EXPECT_EQ(gap_rows(), "7..9 abandoned, 7..11 abandoned");
    // missingThrough is 11, one below the adopted 12. gapAge is the full 21600 seconds since the
    // first request for the floor, and requestCount is 2 for the ranges 7..9 and 7..11.
    EXPECT_EQ(
        auto_reset_receipt(),
        R"({"accountRef":"account.42","receiptId":"receipt.continuity.auto-reset.9fef4510d160893a4a2bb077","streamId":"stream.alpha","deviceId":"device.phone.one","status":"completed","reason":"auto_baseline_reset_unbackfillable_gap","priorMaxSequence":6,"archivedCount":6,"abandonedGapCount":2,"missingFrom":7,"missingThrough":11,"gapAge":21600,"requestCount":2,"resetAt":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'auto_baseline_reset' AND "
                    "device_id = 'device.phone.one' AND request_id = receipt_id"),
              1);
    // The archive holds the six earlier rows exactly as stored; the ledger holds 12 alone.
    EXPECT_EQ(ledger_rows("(SELECT * FROM ombrel_continuity_ledger_archive WHERE archived_at = "
                          "'2026-01-02T03:04:05Z' AND archive_reason = 'auto_baseline_reset_unbackfillable_gap')"),
              ledger_before);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT group_concat(stream_sequence) FROM ombrel_continuity_ledger")
                  .value(),
              "12");
    // The push that was kept under its key concerned the stream and is gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_idempotency WHERE idempotency_key = 'idem.history'"), 0);
    // The sync state carries the abandonment to the user: an error naming range, stream and
    // device, and beside it a status saying that sync recovered.
    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.last_peer_error_code, "continuity_gap_abandoned");
    EXPECT_EQ(state.last_peer_error_message,
              "Sync abandoned missing events 7 through 11 on stream.alpha; the peer could not resupply them and the "
              "desktop adopted its current sequence.");
    EXPECT_EQ(state.last_peer_error_device_id, "device.phone.one");
    EXPECT_EQ(state.last_peer_error_at, "2026-01-02T03:04:05Z");
    EXPECT_EQ(state.status,
              "Sync recovered automatically: the phone could not resupply older events, so the desktop adopted the "
              "phone's current position. Archived history is retained.");
}

// Six hours are 6 × 3600 = 21600 seconds. One second less keeps the gap and the exact value
// abandons it, so the limit is inclusive. The case names become test names, hence only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Boundary, ContinuityGapPatience,
                         ::testing::Values(AbandonCase{"kept_at_21599_seconds", 21599s, false},
                                           AbandonCase{"abandoned_at_21600_seconds", 21600s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sequences 10, 11 and 12 arrive a minute apart and ask for 7..9, 7..10 and 7..11. The third
// distinct range from floor 7 is enough to abandon it, however young the gap is.
TEST_F(ContinuityAppend, AThirdRangeFromOneFloorAbandonsWithinMinutes) {
    ASSERT_TRUE(push({events(1, 6)}, "idem.history"));
    for (int observed : {10, 11}) {
        clock_.advance(1min);
        ASSERT_EQ(push({events(observed, 1, std::string(64, 'e'))}, fmt::format("idem.{}", observed))->status,
                  "gap-detected");
    }
    clock_.advance(1min);
    const auto receipt = push({events(12, 1, std::string(64, 'e'))}, "idem.12");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->adopted_sequence, 12);
    const auto reset = parse_json_strict(auto_reset_receipt()).value();
    EXPECT_EQ(reset["requestCount"], 3);
    // The age runs from the first request, at minute one, to the third, at minute three: 120
    // seconds, far below the six hours.
    EXPECT_EQ(reset["gapAge"], 120);
    EXPECT_EQ(read_ombrel_sync_state(db()).value().last_peer_error_message,
              "Sync abandoned missing events 7 through 11 on stream.alpha; the peer could not resupply them and the "
              "desktop adopted its current sequence.");
}

TEST_F(ContinuityAppend, AfterAnOldGapThePhoneMayStillFillPartOfItAndRaiseANewFloor) {
    const auto history = events(1, 6);
    ASSERT_TRUE(push({history}, "idem.history"));
    ASSERT_EQ(push({events(10, 1, std::string(64, 'c'))}, "idem.ten")->status, "gap-detected");
    // Seven hours exceed the patience for floor 7, so only the progress made by 7 and 8 keeps the
    // stream from being abandoned.
    clock_.advance(7h);
    const auto seven_eight = events(7, 2, hash_of(history[5]));
    // 7 and 8 are appended first, which moves the floor to 9. When 12 is reached, the missing
    // range is 9..11 with a new floor that has not waited yet.
    const auto receipt = push({seven_eight, events(12, 1, std::string(64, 'd'))}, "idem.mixed");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->status, "gap-detected");
    EXPECT_EQ(receipt->accepted_event_ids.size(), 2u);
    ASSERT_EQ(receipt->gaps.size(), 1u);
    EXPECT_EQ(receipt->gaps[0], (ContinuityGap{"account.42", "stream.alpha", 9, 12, 9, 11}));
    // The old range stays requested, because its last sequence, 9, is still missing.
    EXPECT_EQ(gap_rows(), "7..9 requested, 9..11 requested");
    EXPECT_EQ(auto_reset_receipt(), "");
}

TEST_F(ContinuityAppend, AFailureLateInAnAbandoningPushStoresNothing) {
    ASSERT_TRUE(push({events(1, 6)}, "idem.history"));
    ASSERT_EQ(push({events(10, 1, std::string(64, 'c'))}, "idem.ten")->status, "gap-detected");
    // After seven hours the next push takes the abandoning path, which touches the archive, gaps,
    // receipts and sync state before it can fail.
    clock_.advance(7h);
    // Ledger and gap rows are compared as text, the other four tables by their summed row count,
    // so a leftover of a half-done reset would show in the string.
    const auto snapshot = [this] {
        return ledger_rows("ombrel_continuity_ledger") + gap_rows() +
               std::to_string(count("SELECT (SELECT COUNT(*) FROM ombrel_continuity_receipts) + (SELECT COUNT(*) "
                                    "FROM ombrel_continuity_ledger_archive) + (SELECT COUNT(*) FROM "
                                    "ombrel_continuity_idempotency) + (SELECT COUNT(*) FROM ombrel_sync_state)"));
    };
    const auto before = snapshot();
    const auto twelve = push_of({events(12, 1, std::string(64, 'd'))});

    // The trigger aborts the insert that saves the push's answer under its key. The unchanged
    // snapshot shows that the failure takes the archiving and the new baseline back with it.
    ASSERT_TRUE(db().execute("CREATE TRIGGER boom BEFORE INSERT ON ombrel_continuity_idempotency BEGIN SELECT "
                             "RAISE(ABORT, 'boom'); END"));
    const auto refused = handle(twelve, "idem.twelve");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("boom"), std::string::npos) << refused.error();
    EXPECT_EQ(snapshot(), before);
    // Without the trigger the same push could go through, so the refusal below has the account
    // change as its only cause.
    ASSERT_TRUE(db().execute("DROP TRIGGER boom"));

    // Another connection signs the account in again while the push is checked.
    struct SwitchingVerifier final : ContinuityPeerVerifier {
        SwitchingVerifier(ContinuityPeerVerifier& inner, std::filesystem::path root) : inner(inner), root(root) {}
        Status authorize_trusted_session(const TrustedDeviceSession& s) override {
            return inner.authorize_trusted_session(s);
        }
        Status verify_signed_push_request(const TrustedDeviceSession& s, std::string_view text) override {
            auto other = TRY(open_workspace_db(root));
            // SQLite admits one writer at a time, so this can commit only while the push holds no
            // write transaction. The signature check thus runs before the push starts to write.
            auto transaction = TRY(db::Transaction::immediate(other));
            TRY(advance_account_authority_revision(other));
            TRY(transaction.commit());
            return inner.verify_signed_push_request(s, text);
        }
        Status verify_event_signature(const TrustedDeviceSession& s, const ContinuityEventEnvelope& e,
                                      std::string_view payload) override {
            return inner.verify_event_signature(s, e, payload);
        }
        ContinuityPeerVerifier& inner;
        std::filesystem::path root;
    } switching{*verifier_, workspace_.root()};
    // The push began under the old authority revision and must notice the new one before it stores
    // anything, although the signature itself is passed on to the real check.
    const auto changed = handle(db(), twelve, "idem.twelve", &switching);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "account_authority_changed: retry under the current account");
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST_F(ContinuityAppend, ArchivingAStreamDropsTheSavedReceiptsThatConcernItAndSkipsUnreadableOnes) {
    ASSERT_TRUE(push({events(1, 2)}, "idem.alpha"));
    // The fixture's stream and entity prefix feed push_body, so this push forms a separate stream
    // that the archiving has to leave alone.
    stream_ = "stream.beta";
    entity_prefix_ = "project.beta";
    ASSERT_TRUE(push({push_body("request.beta", 1, "2026-01-01T20:00:00Z")["events"]}, "idem.beta"));
    // A saved receipt of another stream that names an event of this one, and a damaged one.
    const auto seal_receipt = [this](std::string_view key, const ContinuityAppendReceipt& receipt) {
        // The lambda returns nothing because a fatal assertion inside it is a plain return. Such a
        // failure ends only the lambda, not the test.
        ASSERT_TRUE(save_push_idempotency_receipt(db(), data_keys_, "account.42", "device.phone.one", key,
                                                  std::string(64, '0'),
                                                  ContinuityAppendReceipt_write_json(receipt).value(),
                                                  "2026-01-01T20:00:00Z"));
    };
    ContinuityAppendReceipt naming;
    naming.stream_id = "stream.gamma";
    // The receipt belongs to stream.gamma but lists event 2 of stream.alpha, so a match on the
    // stream id alone would miss it.
    naming.replayed_event_ids = {"evt.phone.request.alpha.2"};
    seal_receipt("idem.naming", naming);
    // This text cannot be opened, so there is no telling which stream it concerns. Archiving must
    // step over it and still finish.
    ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_idempotency VALUES ('account.42', 'device.phone.one', "
                         "'idem.damaged', ?1, 'orvel-field:v3:damaged', '2026-01-01T20:00:00Z')",
                         std::string(64, '0')));
    ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_gaps VALUES ('account.42', 'gap.x', 'device.phone.one', "
                         "'stream.alpha', 3, 5, 3, 4, 'repaired', 't', 't', '{}')"));
    ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_served_cursors VALUES ('account.42', 'device.phone.one', "
                         "'stream.alpha', '{}', '[]', 2, 't')"));

    const auto captured = require_account_authority(db()).value();
    // The timestamp is fixed, so repeated runs archive under the same second, which the last step
    // depends on.
    const auto archive = [&] {
        return archive_and_clear_continuity_stream(db(), data_keys_, captured, "stream.alpha",
                                                   "2026-01-02T03:04:05Z", "baseline_reset");
    };
    const auto summary = archive();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, (ContinuityStreamArchiveSummary{2, 2, 1}));
    const auto keys = db().query_scalar<std::string>(
        "SELECT group_concat(idempotency_key) FROM (SELECT idempotency_key FROM ombrel_continuity_idempotency "
        "ORDER BY idempotency_key)");
    // idem.alpha goes because it is a receipt of the stream, idem.naming because it lists one of
    // its events. idem.beta concerns neither, and the damaged one is kept.
    EXPECT_EQ(keys.value(), "idem.beta,idem.damaged");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_served_cursors"), 0);
    // The event left is the one of stream.beta.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 1);

    // Empty now: still a summary; the same event archived twice in one second is refused.
    EXPECT_EQ(archive().value(), (ContinuityStreamArchiveSummary{0, 0, 1}));
    // Puts event 1 back from the archive. The columns are listed so that the archive's own time
    // and reason are left out, which the ledger does not have.
    ASSERT_TRUE(db().execute("INSERT INTO ombrel_continuity_ledger SELECT owner_account_ref, event_id, "
                             "source_device_id, source_runtime_id, origin_product, stream_id, stream_sequence, "
                             "hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation, "
                             "revision, tombstone, correlation_id, causation_id, payload_json, content_hash, "
                             "previous_event_hash, signature_algorithm, signature_key_id, signature_value, "
                             "envelope_json, received_at FROM ombrel_continuity_ledger_archive WHERE stream_sequence "
                             "= 1"));
    // The archive already holds this event under the same archived_at, so its unique constraint
    // stops the copy and the call fails instead of overwriting history.
    const auto twice = archive();
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().starts_with("Unable to archive continuity stream: UNIQUE constraint failed"))
        << twice.error();
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST_F(ContinuityAppend, AUserResetArchivesTheStreamAndThePhoneStartsANewBaseline) {
    ASSERT_TRUE(push({events(1, 3)}, "idem.history"));
    clock_.advance(6h);  // 2026-01-02T03:04:05Z
    const auto captured = require_account_authority(db()).value();
    const auto reset = [&] {
        // Each call goes through the same clock, which does not move between them, so both resets
        // carry one timestamp.
        return reset_continuity_stream_baseline(db(), data_keys_, {"stream.alpha", "RESET"}, captured, clock_);
    };
    const auto receipt = reset();
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(ContinuityBaselineResetReceipt_to_json_string(*receipt),
              R"({"accountRef":"account.42","receiptId":"receipt.continuity.reset.2205579f566f7c79a240c4bc",)"
              R"("streamId":"stream.alpha","status":"completed","priorMaxSequence":3,"archivedCount":3,)"
              R"("abandonedGapCount":0,"resetAt":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger_archive WHERE archive_reason = 'baseline_reset'"),
              3);

    // The same stream again within the second: the receipt id repeats and nothing changes.
    const auto twice = reset();
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().starts_with("Unable to store continuity baseline reset receipt: ")) << twice.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'baseline_reset'"), 1);

    // Before the reset, 9 after 3 would have left 4 to 8 missing. The ledger is empty now, so 9 is
    // adopted as the new start and its unknown link is no obstacle.
    const auto next = push({events(9, 1, std::string(64, 'f'))}, "idem.after");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->status, "accepted");
    EXPECT_EQ(next->adopted_sequence, 9);
}

// A receipt that cannot be sealed fails the reset with the sealing's own text
// (only a failed insert is the reset's "Unable to store …" text), and nothing stays.
TEST_F(ContinuityAppend, AResetWhoseReceiptCannotBeSealedReturnsTheSealingsText) {
    ASSERT_TRUE(push({events(1, 2)}, "idem.history"));
    const auto captured = require_account_authority(db()).value();
    // Loading and storing both fail, so sealing can neither read a key from the credential store
    // nor save a new one there.
    data_credentials_->inject_failure(platform::CredentialOperation::load,
                                      {platform::CredentialErrorKind::read_failed, "keyring refused"});
    data_credentials_->inject_failure(platform::CredentialOperation::store,
                                      {platform::CredentialErrorKind::write_failed, "keyring refused"});
    // Seals once directly to learn the text of this failure. The reset is then compared with it,
    // so the test does not depend on the wording.
    const auto sealed = seal_field_at_rest(
        db(), data_keys_, account_receipt_binding("account.42", "receipt.x", "baseline_reset", "orvel.desktop.maintenance"),
        "{}");
    ASSERT_FALSE(sealed) << "the store's failure must reach the sealing";
    const auto reset = reset_continuity_stream_baseline(db(), data_keys_, {"stream.alpha", "RESET"}, captured, clock_);
    // Cleared before the assertions, as a failed ASSERT returns at once and would skip it.
    data_credentials_->clear_failures();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), sealed.error());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'baseline_reset'"), 0);
    // Both events are still in the ledger, so a reset that fails on its receipt does not leave the
    // stream archived.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id = 'stream.alpha'"), 2);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// The rule rests on the table's own unique constraint over account, stream and sequence, so it
// holds even for a writer that skips the append's checks.
TEST_F(ContinuityAppend, TwoEventsCanNeverShareAStreamPosition) {
    ASSERT_TRUE(push({events(1, 1)}, "idem.one"));
    // Another device's event at the same position, written past the append's checks.
    const auto forked = db().execute(
        "INSERT INTO ombrel_continuity_ledger SELECT owner_account_ref, 'evt.other.1', 'device.other', "
        "source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, "
        "occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, "
        "payload_json, content_hash, previous_event_hash, signature_algorithm, signature_key_id, signature_value, "
        "envelope_json, received_at FROM ombrel_continuity_ledger");
    ASSERT_FALSE(forked);
    EXPECT_NE(forked.error().find("UNIQUE constraint failed: ombrel_continuity_ledger.owner_account_ref, "
                                  "ombrel_continuity_ledger.stream_id, ombrel_continuity_ledger.stream_sequence"),
              std::string::npos)
        << forked.error();
}

}  // namespace
}  // namespace orvel
