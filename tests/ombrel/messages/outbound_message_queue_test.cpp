// Queueing a desktop message: its checks, the signed event it appends, its
// idempotency and its one transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <thread>

#include "message_outbox_fixture.h"
#include "ombrel/phone_client.h"

namespace orvel::testing {
namespace {

class OutboundMessageQueue : public MessageOutboxWorkspace {};

TEST_F(OutboundMessageQueue, RefusedInputsWriteNothing) {
    open_conversation("conversation.dead", "stream.dead");
    auto dead = outbound_input("key.dead");
    dead.conversation_id = "conversation.dead";
    dead.stream_id = "stream.dead";
    // Queueing works while the conversation is live, so the later refusal comes from the tombstone
    // and not from a faulty set-up.
    ASSERT_TRUE(queue(dead));
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 1 WHERE conversation_id = "
                             "'conversation.dead'"));
    open_conversation("conversation.noncanonical", "stream.nc");
    // The row's entity id no longer equals its conversation id, which is the mismatch the
    // noncanonical case expects to be named.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET entity_id = 'other' WHERE conversation_id = "
                             "'conversation.noncanonical'"));
    open_conversation("conversation.unsourced", "stream.unsourced");
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET source_entity_id = '' WHERE "
                             "conversation_id = 'conversation.unsourced'"));
    open_conversation("conversation.two", "stream.two");
    const auto queued_message = queue_ok(outbound_input("key.two.reply"));
    // This message sits in the live default conversation, so a reply to it can fail on its own
    // tombstone alone.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_messages SET tombstone = 1 WHERE message_id = '" +
                             queued_message.event.entity_id + "'"));
    auto other_message = outbound_input("key.other");
    other_message.conversation_id = "conversation.two";
    other_message.stream_id = "stream.two";
    // A live message in a second conversation: a sound reply target there, but not for input
    // addressed to the first.
    const auto in_two = queue_ok(other_message);

    using Edit = std::function<void(OmbrelOutboundMessageInput&)>;
    // Status comes last and defaults to queued, so just the case about the status has to give one.
    struct Case {
        const char* name;
        Edit edit;
        std::string error;
        std::string status = "queued";
    };
    const std::string not_identifier = " is not a continuity contract identifier";
    // Each case edits an otherwise valid input and expects one exact message, which also fixes the
    // order of the checks. The noncanonical and unsourced cases keep the default stream, which is
    // not theirs, and still get the conversation's error, so the stream is compared later. Text of
    // two spaces and a line break has three bytes but is refused as blank with the length message.
    const std::vector<Case> cases = {
        {"status", [](auto&) {}, "Outbound message projection status is invalid.", "sent"},
        {"conversation of 257 bytes", [](auto& i) { i.conversation_id = std::string(257, 'c'); },
         "conversationId" + not_identifier},
        {"conversation with a space", [](auto& i) { i.conversation_id = "a b"; }, "conversationId" + not_identifier},
        {"stream with a slash", [](auto& i) { i.stream_id = "a/b"; }, "streamId" + not_identifier},
        {"non-ASCII key", [](auto& i) { i.idempotency_key = "\xc3\xa9"; }, "idempotencyKey" + not_identifier},
        {"empty optional identifier", [](auto& i) { i.message_id = ""; },
         "outbound identifier" + not_identifier},
        {"causation with a space", [](auto& i) { i.causation_id = "x y"; }, "outbound identifier" + not_identifier},
        {"text too long", [](auto& i) { i.text = std::string(131073, 'x'); },
         "Outbound message text must contain between 1 and 131072 bytes."},
        {"blank text", [](auto& i) { i.text = "  \n"; },
         "Outbound message text must contain between 1 and 131072 bytes."},
        {"transfer text too long",
         [](auto& i) {
             // The transfer conversation has a lower limit, so 20001 bytes fail here though they
             // would pass in an ordinary one.
             i.conversation_id = "transfer.self";
             i.text = std::string(20001, 'x');
         },
         "Outbound message text must contain between 1 and 20000 bytes."},
        {"agent in transfer",
         [](auto& i) {
             // The text is the short default, so the agent id is what causes the refusal.
             i.conversation_id = "transfer.self";
             i.sender_agent_id = "agent.one";
         },
         "Transfer messages cannot be authored or routed as an agent."},
        {"no live conversation", [](auto& i) { i.conversation_id = "conversation.dead"; },
         "Outbound messages must continue an existing conversation owned by the active account."},
        {"noncanonical entity", [](auto& i) { i.conversation_id = "conversation.noncanonical"; },
         "Outbound conversation has a noncanonical entity binding and requires repair."},
        {"no source identity", [](auto& i) { i.conversation_id = "conversation.unsourced"; },
         "Outbound conversation has no authenticated source identity and requires repair."},
        {"stream of another conversation", [](auto& i) { i.stream_id = "stream.two"; },
         "Outbound message stream does not belong to the selected active-account conversation."},
        {"reply into another conversation", [&](auto& i) { i.reply_to_message_id = in_two.event.entity_id; },
         "Outbound reply target does not belong to the selected active-account conversation."},
        {"reply to a tombstoned message", [&](auto& i) { i.reply_to_message_id = queued_message.event.entity_id; },
         "Outbound reply target does not belong to the selected active-account conversation."},
    };
    // Taken after the set-up, whose own rows would otherwise be counted as written by the refused
    // calls.
    const auto before = written_rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = outbound_input("key.refused");
        c.edit(input);
        const auto queued = queue(input, c.status);
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error(), c.error);
        // Compared inside the loop, so a stray row is reported under the case that wrote it.
        EXPECT_EQ(written_rows(), before);
    }
}

TEST_F(OutboundMessageQueue, LimitsAcceptTheirEdges) {
    // Exactly the limit of 131072 bytes; one more is refused in the test above.
    auto longest = outbound_input("key.long", std::string(131072, 'x'));
    EXPECT_TRUE(queue(longest));
    auto id256 = outbound_input("key.id");
    // The longest identifier accepted is 256 characters, against the 257 refused above.
    id256.message_id = std::string(256, 'm');
    id256.request_id = std::nullopt;
    EXPECT_TRUE(queue(id256));
}

TEST_F(OutboundMessageQueue, EventChainsSignsAndIdentifies) {
    auto first_input = outbound_input("key.first");
    // Naming an agent is what makes the role "assistant"; the second message names none and gets
    // "user".
    first_input.sender_agent_id = "agent.one";
    const auto first = queue_ok(first_input);
    auto second_input = outbound_input("key.second");
    // The second input gives a reply target and a correlation id, the first gives neither, so the
    // two events show the given values and the defaults side by side.
    second_input.reply_to_message_id = first.event.entity_id;
    second_input.correlation_id = "correlation.given";
    const auto second = queue_ok(second_input);

    const auto& e1 = first.event;
    const auto& e2 = second.event;
    EXPECT_EQ(e1.stream_sequence, 2);  // after the phone's opening event
    EXPECT_EQ(e2.stream_sequence, 3);
    // Each event carries the hash of the one before it on the stream, so the second can only be
    // built once the first has its final content hash.
    EXPECT_EQ(e2.integrity.previous_event_hash, e1.integrity.content_hash);
    // Recomputed from the finished, signed event, so the stored hash must match what a reader of
    // that event works out.
    EXPECT_EQ(e1.integrity.content_hash, compute_continuity_event_content_hash(e1).value());
    EXPECT_TRUE(std::regex_match(e1.event_id, std::regex("event\\.orvel\\.message\\.[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(e1.entity_id, std::regex("message\\.orvel\\.[0-9a-f]{32}")));
    const auto& d1 = e1.payload.data;
    EXPECT_TRUE(std::regex_match(d1["requestId"].get<std::string>(), std::regex("request\\.orvel\\.[0-9a-f]{32}")));
    EXPECT_EQ(d1["role"], "assistant");
    EXPECT_EQ(e2.payload.data["role"], "user");
    EXPECT_EQ(d1["format"], "markdown");
    EXPECT_EQ(d1["senderDeviceId"], identity_->device_id);
    // With no correlation, causation or reply given, both ids fall back to the request id. The
    // second event shows the other sources: the given correlation id, and the message replied to
    // as its cause.
    EXPECT_EQ(e1.correlation_id, d1["requestId"]);
    EXPECT_EQ(e1.causation_id, d1["requestId"]);
    EXPECT_EQ(e2.correlation_id, "correlation.given");
    EXPECT_EQ(e2.causation_id, first.event.entity_id);
    EXPECT_EQ(e1.payload.domain, "conversations.messages");
    EXPECT_EQ(e1.payload.event_type, "message.created");
    EXPECT_EQ(e1.origin.product, "orvel");
    EXPECT_EQ(e1.hlc.counter, 0);
    EXPECT_EQ(e1.hlc.node_id, identity_->device_id);
    EXPECT_EQ(e1.hlc.wall_time, "2026-03-01T08:00:00Z");
    EXPECT_EQ(e1.occurred_at, first.created_at);
    EXPECT_EQ(first.updated_at, first.created_at);
    EXPECT_EQ(first.receipt_id, outbox_receipt_id_for_event(e1.event_id));

    // The phone's own verifier accepts the signature over the envelope without it.
    const auto envelope = nlohmann::json::parse(ContinuityEventEnvelope_to_json_string(e1).value());
    const auto verified = PhoneStandIn::instance().ask(
        "verify", {{"response", envelope}, {"desktopKey", OmbrelPublicKey_serialize(identity_->public_key)}});
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ((*verified)["ok"], true);
    // The counterpart to the check above: with one text changed and the signature kept, the
    // verifier must say no, so its earlier yes depends on the content.
    auto tampered = envelope;
    tampered["payload"]["data"]["text"] = "changed";
    EXPECT_EQ(PhoneStandIn::instance()
                  .ask("verify", {{"response", tampered},
                                  {"desktopKey", OmbrelPublicKey_serialize(identity_->public_key)}})
                  .value()["ok"],
              false);
    // The projection holds the message without its text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_messages WHERE text IS NULL AND status = 'queued'"), 2);
}

TEST_F(OutboundMessageQueue, OneKeyOneEvent) {
    const auto first = queue_ok(outbound_input("key.same"));
    const auto again = queue_ok(outbound_input("key.same"));
    // The repeat returns the stored item whole, with the same event and receipt, rather than a new
    // one.
    EXPECT_EQ(again, first);
    // The pattern matches generated message ids, which leaves out the event that opened the
    // conversation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE entity_id LIKE 'message.orvel.%'"), 1);

    for (auto edit : std::vector<std::function<void(OmbrelOutboundMessageInput&)>>{
             [](auto& i) { i.text = "Other"; }, [](auto& i) { i.format = "plain"; }}) {
        auto changed = outbound_input("key.same");
        edit(changed);
        EXPECT_EQ(queue(changed).error(), "Message idempotency key was reused with different outbound content.");
    }
    // The projection status is part of what a key stands for, so the same input under another
    // status counts as different content.
    EXPECT_EQ(queue(outbound_input("key.same"), "complete").error(),
              "Message idempotency key was reused with different outbound content.");
    const auto other_key = queue_ok(outbound_input("key.other"));
    EXPECT_NE(other_key.receipt_id, first.receipt_id);

    // Both inputs would be queued as markdown, since that is the default, but the fingerprint is
    // taken over the input as given. Adding the format on a retry therefore counts as different
    // content under the same key.
    auto explicit_format = outbound_input("key.format");
    explicit_format.format = "markdown";
    EXPECT_NE(outbound_message_fingerprint(explicit_format, "queued").value(),
              outbound_message_fingerprint(outbound_input("key.format"), "queued").value());

    // The stored item comes back even once the conversation is gone.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 1"));
    EXPECT_EQ(queue_ok(outbound_input("key.same")), first);
}

TEST_F(OutboundMessageQueue, TwoThreadsWithOneKeyAppendOnce) {
    const auto root = workspace_.root();
    std::vector<std::string> errors(2);
    std::vector<std::string> receipts(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Each thread opens its own connection, because an SQLite transaction belongs to a
            // connection; on a shared one the two calls would not compete for the write lock.
            auto db = open_workspace_db(root);
            if (!db) {
                errors[t] = db.error();
                return;
            }
            // The database connection is separate, but the data keys, signer, authority and clock
            // are the fixture's and are used by both threads at once.
            auto item = queue_ombrel_outbound_message(*db, data_keys_, outbound_input("key.race"),
                                                      OutboundMessageSigner{*identity_, *key_}, authority_, "queued",
                                                      true, clock_);
            // Each thread writes to its own slot and the slots are read after the joins, so the
            // vectors need no lock.
            if (item) receipts[t] = item->receipt_id;
            else errors[t] = item.error();
        });
    }
    for (auto& thread : threads) thread.join();
    // Neither thread may fail: the one that comes second has to find the stored item and return
    // it, not report a conflict.
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(receipts[0], receipts[1]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE entity_id LIKE 'message.orvel.%'"), 1);
}

TEST_F(OutboundMessageQueue, AFailingOutboxInsertLeavesNothing) {
    const auto before = written_rows();
    // The trigger refuses outbox receipts and nothing else, so the event and its projection get no
    // obstacle of their own and have to disappear with the refused row.
    ASSERT_TRUE(db().execute("CREATE TRIGGER refuse_outbox BEFORE INSERT ON ombrel_continuity_receipts WHEN "
                             "NEW.kind = 'desktop-outbox' BEGIN SELECT RAISE(ABORT, 'outbox refused'); END"));
    EXPECT_EQ(queue(outbound_input("key.fail")).error(), "outbox refused");
    EXPECT_EQ(written_rows(), before);

    // In the caller's transaction the failure leaves that transaction open.
    auto transaction = db::Transaction::immediate(db()).value();
    // The same key is used again under another status. That would be a reuse error had the first
    // attempt left an item, so getting the trigger's message also shows that nothing was stored.
    EXPECT_EQ(queue(outbound_input("key.fail"), "complete", false).error(), "outbox refused");
    // Autocommit reads 0 while a transaction is open. RAISE(ABORT) undoes its own statement and
    // leaves the transaction active, so ending it stays with the caller.
    EXPECT_EQ(sqlite3_get_autocommit(db().handle()), 0);
    ASSERT_TRUE(transaction.rollback());
    EXPECT_EQ(written_rows(), before);
}

TEST_F(OutboundMessageQueue, ACallersTransactionMustBeImmediate) {
    // A deferred transaction takes no write lock when it begins, so another writer could get in
    // between the checks and the append. It is refused with the same message as having no
    // transaction.
    auto deferred = db::Transaction::deferred(db()).value();
    EXPECT_EQ(queue(outbound_input("key.deferred"), "complete", false).error(),
              "Outbound message queueing requires the caller's immediate write transaction.");
    // Has to end before the next steps: SQLite does not nest transactions, and the call after this
    // one is meant to find none open.
    ASSERT_TRUE(deferred.rollback());
    EXPECT_EQ(queue(outbound_input("key.none"), "complete", false).error(),
              "Outbound message queueing requires the caller's immediate write transaction.");
    auto immediate = db::Transaction::immediate(db()).value();
    EXPECT_TRUE(queue(outbound_input("key.immediate"), "complete", false));
    ASSERT_TRUE(immediate.commit());
    // Counted after the caller's commit, which is what makes the message permanent when the queue
    // does not run its own transaction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_messages WHERE status = 'complete'"), 1);
}

}  // namespace
}  // namespace orvel::testing
