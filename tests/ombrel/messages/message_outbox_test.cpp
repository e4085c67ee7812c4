// The desktop outbox: its sealed item rows, the reads that fail closed, and the
// delivery marking an acknowledgement runs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "message_outbox_fixture.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel::testing {
namespace {

class MessageOutbox : public MessageOutboxWorkspace {
protected:
    Result<std::vector<OmbrelMessagesOutboxItem>> read(std::optional<std::string> conversation = std::nullopt) {
        return read_message_outbox_items(db(), data_keys_, authority_, conversation);
    }
    // The result counts the items this call newly moved to delivered, not the ids passed in.
    Result<std::int64_t> mark(std::string_view stream, std::vector<std::string> ids, std::string_view ack) {
        return mark_message_outbox_delivered(db(), data_keys_, authority_, stream, ids, ack, clock_);
    }
};

// Pins the derivation with a fixed pair, so the same event id has to keep giving the same receipt
// id.
TEST_F(MessageOutbox, ReceiptIdOfTheKnownEvent) {
    EXPECT_EQ(outbox_receipt_id_for_event("event.orvel.message.0123456789abcdef0123456789abcdef"),
              "receipt.outbox.ac13d6777ffe3811cca314c7");
}

TEST_F(MessageOutbox, ItemRowIsSealedForItsReceipt) {
    const auto item = queue_ok(outbound_input("key.one", "TEXT-CANARY-7731"));
    const auto json = OmbrelMessagesOutboxItem_write_json(item).value();
    // Compared as raw text rather than parsed JSON, so the order of the fields and the explicit
    // null of lastError are part of what is checked.
    EXPECT_TRUE(json.starts_with("{\"receiptId\":\"" + item.receipt_id + "\",\"idempotencyKey\":\"key.one\","
                                 "\"requestFingerprint\":\"" + item.request_fingerprint +
                                 "\",\"status\":\"queued\",\"attemptCount\":0,\"lastError\":null,"
                                 "\"dispatchDependency\":\"Waiting for an authenticated Ombrel pull and matching "
                                 "signed acknowledgement\",\"event\":{"))
        << json;
    EXPECT_TRUE(json.ends_with(",\"createdAt\":\"2026-03-01T08:00:00Z\",\"updatedAt\":\"2026-03-01T08:00:00Z\","
                               "\"syncReceiptId\":null}"))
        << json;
    // Reading the text back must give an equal item, so writing loses no field that the comparison
    // covers.
    EXPECT_EQ(OmbrelMessagesOutboxItem_read_json(json).value(), item);

    struct Row {
        std::string request_id, device_id, kind, status, receipt_json, created_at;
    };
    const auto row = db().query_one(
        "SELECT request_id, device_id, kind, status, receipt_json, created_at FROM ombrel_continuity_receipts WHERE "
        "receipt_id = ?1",
        [](const db::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_text(2),
                       r.column_text(3), r.column_text(4), r.column_text(5)};
        },
        item.receipt_id);
    ASSERT_TRUE(row) << row.error();
    // The plain columns repeat values held in the sealed item; the request id comes from the
    // event's data, not from the idempotency key.
    EXPECT_EQ(row->request_id, item.event.payload.data["requestId"]);
    EXPECT_EQ(row->device_id, identity_->device_id);
    EXPECT_EQ(row->kind, "desktop-outbox");
    EXPECT_EQ(row->status, "queued");
    EXPECT_EQ(row->created_at, item.created_at);
    // Opening needs the binding the row was sealed under. The device is cleared from it here, so
    // the sealed value opens without one, and the device column is compared with the item
    // separately when the outbox is read.
    auto binding = receipt_binding(item.receipt_id, "desktop-outbox", "");
    binding.account_ref = "account.42";
    binding.device_id.reset();
    EXPECT_EQ(open_protected_continuity_field(data_keys_, db(), binding, row->receipt_json).value(), json);
    // Changing the domain alone makes the same bytes fail to open, which ties the sealed value to
    // its place of use.
    binding.domain = "receipt.ack";
    EXPECT_FALSE(open_protected_continuity_field(data_keys_, db(), binding, row->receipt_json));

    // The text lives only in sealed values.
    ASSERT_TRUE(db().execute("PRAGMA wal_checkpoint(FULL)"));
    // The checkpoint has copied the logged pages into the main database file, but a FULL
    // checkpoint need not shorten the log, so the plain text is looked for in both.
    for (const auto* name : {"orvel.db", "orvel.db-wal"}) {
        std::ifstream in(workspace_.root() / "system" / name, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(bytes.find("TEXT-CANARY-7731"), std::string::npos) << name;
    }
}

TEST_F(MessageOutbox, ReadsAndDeliveryMarks) {
    EXPECT_EQ(read().value(), std::vector<OmbrelMessagesOutboxItem>{});
    // An id that matches no item is a count of zero, not an error.
    EXPECT_EQ(mark(kConversationStream, {"event.none"}, "ack.zero").value(), 0);

    const auto first = queue_ok(outbound_input("key.a"));
    const auto second = queue_ok(outbound_input("key.b"));  // same second as the first
    const auto listed = read().value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].receipt_id, second.receipt_id) << "newest first, the later insert breaking the tie";
    EXPECT_EQ(read("conversation.other").value().size(), 0u);
    EXPECT_EQ(read(std::string(kConversation)).value().size(), 2u);

    // The event id exists but belongs to another stream, so nothing is marked: stream and id have
    // to match together.
    EXPECT_EQ(mark("stream.other", {first.event.event_id}, "ack.other").value(), 0);
    clock_.advance(std::chrono::seconds(5));
    // The id is given twice and counts once. The clock moved five seconds beforehand, so the new
    // updated_at can be told from the creation time.
    EXPECT_EQ(mark(kConversationStream, {first.event.event_id, first.event.event_id}, "ack.one").value(), 1);
    // An item already delivered is left alone: the count is 0 and the checks below still find
    // ack.one and the time 08:00:05Z.
    EXPECT_EQ(mark(kConversationStream, {first.event.event_id}, "ack.two").value(), 0);
    const auto after = read().value();
    EXPECT_EQ(after[1].status, "delivered");
    EXPECT_EQ(after[1].sync_receipt_id, "ack.one");
    EXPECT_EQ(after[1].updated_at, "2026-03-01T08:00:05Z");
    // Delivery by acknowledgement does not count as an attempt.
    EXPECT_EQ(after[1].attempt_count, 0);
    EXPECT_EQ(after[0], second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'desktop-outbox' AND status = "
                    "'delivered'"),
              1);
    // The message projection keeps its own status column, which has to move together with the
    // outbox item.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_continuity_messages WHERE message_id = ?1",
                                             first.event.entity_id)
                  .value(),
              "delivered");
}

TEST_F(MessageOutbox, ADamagedRowFailsEveryReadButNotTheAcknowledgement) {
    const auto good = queue_ok(outbound_input("key.good"));
    const auto moved = queue_ok(outbound_input("key.moved"));
    // Alters the plain device column while the sealed item still names the original device. The
    // sealed value itself is untouched, so the failure comes from comparing the two.
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET device_id = 'device.elsewhere' WHERE receipt_id = ?1",
                         moved.receipt_id));
    EXPECT_EQ(read().error(), "continuity_data_unavailable: protected outbox device binding failed");
    // Queueing is refused as well, though the new key has nothing to do with the damaged row.
    EXPECT_EQ(queue(outbound_input("key.new")).error(),
              "continuity_data_unavailable: protected outbox device binding failed");
    // The acknowledgement still marks the readable items.
    EXPECT_EQ(mark(kConversationStream, {good.event.event_id, moved.event.event_id}, "ack.one").value(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE status = 'delivered'"), 1);
}

TEST_F(MessageOutbox, AnItemOfAnUncanonicalAccountIsRefusedOnRead) {
    auto item = queue_ok(outbound_input("key.a"));
    // The number is that of account.42, but the spelling with a leading zero differs. Rewriting
    // the item lets it through, and the next read refuses it.
    item.event.origin.account_ref = "account.042";
    ASSERT_TRUE(rewrite_message_outbox_item(db(), data_keys_, authority_, item));
    EXPECT_EQ(read().error(), "continuity_data_unavailable: protected outbox account binding failed");
    // Recording an item for a different account is refused at the write, with an authority error
    // instead of a data error.
    item.event.origin.account_ref = "account.7";
    EXPECT_EQ(record_message_outbox_receipt(db(), data_keys_, authority_, item).error(),
              "account_authority_denied: request belongs to another account");
}

}  // namespace
}  // namespace orvel::testing
