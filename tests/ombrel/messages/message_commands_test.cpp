// The message command bodies: the snapshot and conversation views, queueing and
// retry with their doorbell, and the avatar reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <set>

#include "fixtures/wait_until.h"
#include "ombrel/projection/continuity_projection_fixture.h"
#include "message_outbox_fixture.h"
#include "ombrel/messages/message_commands.h"
#include "ombrel/messages/message_read_model.h"
#include "ombrel/messages/message_snapshot_keep.h"

namespace orvel::testing {
namespace {

// Each helper runs a command against the fixture's database, keys and clock, so a test states only
// the input and what should come back. The doorbell passed to send and retry leaves its record in
// the two vectors at the end of the class, which the tests read afterwards.
class MessageCommands : public MessageOutboxWorkspace {
protected:
    // Rings record the event id, and whether the authority lock was free then.
    OutboxDoorbellRing recorder() {
        // The lambda holds this and writes to the members, so it must not be called after the
        // fixture is gone. A fresh one is made for each send or retry, and they all append to the
        // same vectors.
        return [this](std::string event_id) {
            // The probe takes the lock on a thread of its own, so it competes with the thread that
            // rings instead of sharing its hold. The result is a temporary that ends with the
            // return expression, so a lock the probe gets is given back at once and cannot hold up
            // the next command.
            auto free = std::async(std::launch::async, [] { return lock_account_authority_transition().has_value(); });
            rang_.push_back(event_id);
            // True needs both halves: the probe came back within kPatience, and it did get the
            // lock. The order of the && matters, since get() on a probe that is still waiting
            // would block here instead of recording false.
            lock_was_free_.push_back(free.wait_for(kPatience) == std::future_status::ready && free.get());
        };
    }
    // A refused input comes back as an error in the Result, so callers either check it or call
    // value() where success is a precondition of the test.
    Result<OmbrelMessagesOutboxItem> send(const OmbrelOutboundMessageInput& input) {
        return queue_ombrel_messages_outbound(db(), {data_keys_, signing_keys_}, input, clock_, recorder());
    }
    Result<OmbrelMessagesOutboxItem> retry(std::string_view event_id) {
        return retry_ombrel_messages_outbox(db(), data_keys_, event_id, clock_, recorder());
    }
    // ASSERT_TRUE leaves only this helper, not the test that called it. After a failed projection
    // the test is marked as failed but runs on, so later failures may just follow from the first.
    void project_ok(const ContinuityEventEnvelope& event) {
        const auto projected = apply_continuity_event_projection(db(), data_keys_, event);
        ASSERT_TRUE(projected) << projected.error();
    }
    // The snapshot as the command answers it, read afresh (nothing kept answers it).
    Result<nlohmann::ordered_json> fresh_snapshot(WorkspaceDatabase& from) {
        forget_kept_messages_snapshot_for_testing();
        // ordered_json keeps the keys in the order of the text, which lets the tests check key
        // order and compare dump() with the text of a later read. TRY hands a failed read back as
        // the error, so nothing is parsed then.
        return nlohmann::ordered_json::parse(TRY(read_ombrel_messages_snapshot_text(from, data_keys_, clock_)));
    }
    Result<nlohmann::ordered_json> fresh_snapshot() { return fresh_snapshot(db()); }
    static std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : object.items()) keys.push_back(key);
        return keys;
    }

    // Parallel vectors: entry i of both belongs to the same ring, so they must be appended to
    // together and keep the same length.
    std::vector<std::string> rang_;
    std::vector<bool> lock_was_free_;
};

// Starts from an account with nothing to show, then adds a reply, three contacts and one damaged
// conversation, and checks what each adds to the snapshot.
TEST_F(MessageCommands, SnapshotOfTheAccount) {
    // The workspace starts with an open conversation. Marking it removed, rather than deleting it,
    // empties the snapshot and lets the same row be brought back below.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 1"));
    auto empty = fresh_snapshot();
    ASSERT_TRUE(empty) << empty.error();
    // The whole text is compared, so this fixes the key order, the empty arrays, the null warning
    // and the zero counts. With no rows to take a time from, updatedAt is the time of the
    // fixture's clock.
    EXPECT_EQ(empty->dump(), R"({"contactsAgents":[],"conversations":[],"outbox":[],"warning":null,)"
                             R"("updatedAt":"2026-03-01T08:00:00Z","outboxCounts":{"total":0,"delivered":0,"pending":0}})");

    // The conversation has to be live again before the reply is queued into it.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 0"));
    const auto item = send(outbound_input("key.one", "Reply text")).value();
    // Added in the reverse of their sorted order, and with different case, so that neither
    // insertion order nor a plain byte comparison gives the order expected below.
    for (const auto* name : {"beta", "Alpha"})
        project_ok(projection_event(std::string("evt.contact.") + name, std::string("contact.") + name,
                                    "contacts.agents", "contact.upserted", {{"displayName", name}}));
    // No displayName here, so the entity id has to stand in for the name when the contacts are
    // sorted. The agent operation also shows that agents and contacts share one list.
    project_ok(projection_event("evt.contact.gamma", "Gamma", "contacts.agents", "agent.upserted", {}));
    // A conversation whose sealed document no longer opens counts once.
    open_conversation("conversation.damaged", "stream.damaged");
    // The row stays live and only its sealed document is spoiled. It must therefore drop out of
    // the list as degraded and not as removed, which would raise no warning.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET protected_json = 'orvel-field:v3:x' WHERE "
                             "conversation_id = 'conversation.damaged'"));

    const auto snapshot = fresh_snapshot().value();
    EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"contactsAgents", "conversations", "outbox", "warning",
                                                           "updatedAt", "outboxCounts"}));
    // Fatal, because the next line takes element 0 of a const array, and nlohmann does not check
    // that index.
    ASSERT_EQ(snapshot["conversations"].size(), 1u);
    const auto& summary = snapshot["conversations"][0];
    EXPECT_EQ(keys_of(summary),
              (std::vector<std::string>{"conversationId", "entityId", "status", "participantIds", "metadata",
                                        "streamId", "lastMessageId", "lastMessageText", "lastMessageAt",
                                        "unreadCount", "updatedAt"}));
    EXPECT_EQ(summary["participantIds"], nlohmann::ordered_json::parse(R"(["device.phone"])"));
    EXPECT_EQ(summary["streamId"], kConversationStream);
    // The reply has only been queued, not delivered, yet it already counts as the last message of
    // its conversation.
    EXPECT_EQ(summary["lastMessageId"], item.event.entity_id);
    EXPECT_EQ(summary["lastMessageText"], "Reply text");
    EXPECT_EQ(snapshot["outbox"][0]["receiptId"], item.receipt_id);
    std::vector<std::string> names;
    for (const auto& contact : snapshot["contactsAgents"]) names.push_back(contact["entityId"]);
    // Sorted by folded name: alpha, beta, gamma. A byte comparison would put Gamma before beta, as
    // capitals come first.
    EXPECT_EQ(names, (std::vector<std::string>{"contact.Alpha", "contact.beta", "Gamma"}));
    // The count is 1 for the damaged conversation alone. Gamma, though it has no display name, is
    // not a degraded row.
    EXPECT_EQ(snapshot["warning"].dump(),
              R"({"code":"continuity_snapshot_degraded","degradedRowCount":1,"message":"1 protected continuity )"
              R"(row(s) could not be revealed and were omitted or shown with limited identity."})");
}

TEST_F(MessageCommands, ConversationView) {
    auto phone_message = projection_event("evt.phone.m", "message.phone.1", "conversations.messages",
                                          "message.created",
                                          {{"conversationId", kConversation}, {"text", "From the phone"},
                                           {"attachmentIds", {"att.1", 3}}, {"role", "user"}});
    // Sequence 1 puts the phone message ahead of the desk reply, so the indexes 0 and 1 below are
    // certain.
    phone_message.stream_sequence = 1;
    project_ok(phone_message);
    const auto reply = send(outbound_input("key.reply", "From the desk")).value();

    // No page is given, so the view holds both messages, hasEarlier is false and messageCount
    // equals the number listed.
    const auto view = read_ombrel_messages_conversation(db(), data_keys_, kConversation);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(keys_of(*view),
              (std::vector<std::string>{"summary", "messages", "richBlocks", "toolCards", "activeThinkingCards",
                                        "receipts", "attachments", "outbox", "hasEarlier", "messageCount"}));
    EXPECT_EQ((*view)["hasEarlier"], false);
    EXPECT_EQ((*view)["messageCount"], 2);
    const auto& messages = (*view)["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(keys_of(messages[0]),
              (std::vector<std::string>{"messageId", "conversationId", "requestId", "replyToMessageId",
                                        "senderAgentId", "senderDeviceId", "role", "text", "format",
                                        "attachmentIds", "status", "streamSequence", "occurredAt", "metadata",
                                        "revision", "provenance"}));
    EXPECT_EQ(messages[0]["text"], "From the phone");
    // The event carried the list "att.1", 3. The entry that is not a string is dropped and the
    // rest of the list survives.
    EXPECT_EQ(messages[0]["attachmentIds"], nlohmann::ordered_json::parse(R"(["att.1"])"));
    EXPECT_EQ(messages[0]["provenance"], nullptr) << "the phone event was projected without a ledger row";
    EXPECT_EQ(messages[1]["text"], "From the desk");
    // The reply went through the queue, which writes a ledger event, so unlike the phone message
    // it has a provenance, and that names the very event send returned.
    EXPECT_EQ(keys_of(messages[1]["provenance"]),
              (std::vector<std::string>{"causationId", "correlationId", "deviceId", "eventId", "product",
                                        "runtimeId", "streamId"}));
    EXPECT_EQ(messages[1]["provenance"]["eventId"], reply.event.event_id);
    EXPECT_EQ((*view)["outbox"].size(), 1u);

    // A space, an empty id and a slash are refused as malformed, with a different error from the
    // one for a well-formed id that finds nothing.
    for (const auto* bad : {"a b", "", "x/y"})
        EXPECT_EQ(read_ombrel_messages_conversation(db(), data_keys_, bad).error(),
                  "conversationId is not a continuity contract identifier");
    // Each character here is allowed, so it is the length of 257 alone that gets this id refused.
    EXPECT_EQ(read_ombrel_messages_conversation(db(), data_keys_, std::string(257, 'c')).error(),
              "conversationId is not a continuity contract identifier");
    // A removed conversation answers just like one that does not exist, although its row and
    // messages are still stored.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 1"));
    EXPECT_EQ(read_ombrel_messages_conversation(db(), data_keys_, kConversation).error(),
              "The requested continuity conversation was not found.");
}

// The read as it was before it paged: the newest event of each message ranked
// over every ledger and archive event of the account, the messages in stream
// order. Each row: message id and provenance event id ("-" for none).
std::vector<std::string> whole_read_reference(WorkspaceDatabase& db) {
    // Event ids break the last tie in the ranking, so rank 1 is one definite event per message and
    // the join adds no extra rows. The LEFT JOIN keeps messages without an event, and COALESCE
    // turns their missing id into "-". Ledger and archive are ranked together, so an archived
    // event wins if its revision is higher.
    return db
        .query_all(
            "WITH events AS (SELECT event_id, entity_id, revision, hlc_wall_time, hlc_counter FROM "
            "ombrel_continuity_ledger WHERE owner_account_ref = ?1 UNION ALL SELECT event_id, entity_id, revision, "
            "hlc_wall_time, hlc_counter FROM ombrel_continuity_ledger_archive WHERE owner_account_ref = ?1), ranked AS "
            "(SELECT *, ROW_NUMBER() OVER (PARTITION BY entity_id ORDER BY revision DESC, hlc_wall_time DESC, "
            "hlc_counter DESC, event_id DESC) AS rank FROM events) SELECT m.message_id || '|' || "
            "COALESCE(e.event_id, '-') FROM ombrel_continuity_messages m LEFT JOIN ranked e ON e.entity_id = "
            "m.message_id AND e.rank = 1 WHERE m.owner_account_ref = ?1 AND m.conversation_id = ?2 AND m.tombstone = "
            "0 ORDER BY m.stream_sequence ASC, m.occurred_at ASC, m.message_id ASC",
            [](const db::Statement& r) { return r.column_text(0); }, "account.42", kConversation)
        .value();
}

// Gathered into a set, so comparisons ignore order and repeats. Each record must hold the key as a
// string: get throws a type_error for null or a number.
std::set<std::string> ids_of(const nlohmann::ordered_json& records, const char* key) {
    std::set<std::string> ids;
    for (const auto& record : records) ids.insert(record[key].get<std::string>());
    return ids;
}

// The same for the lists the unpaged readers return. The record type depends on Records here,
// which is why get needs the template keyword in front of it.
template <class Records>
std::set<std::string> ids_of_list(const Records& records, const char* key) {
    std::set<std::string> ids;
    for (const auto& record : records) ids.insert(record[key].template get<std::string>());
    return ids;
}

// Builds a conversation of 12 live messages with cards, receipts, attachments and outbox items
// around them, and reads it whole in two ways: through the message reader and through the plain
// SQL above. It then walks back page by page at several limits. The pages put together must equal
// the whole, with nothing lost or added.
TEST_F(MessageCommands, PagesWalkedBackHoldTheWholeConversation) {
    // Phone messages whose order needs every key: equal sequences part by time, equal times by id.
    const struct {
        const char* id;
        std::int64_t sequence;
        const char* at;
    } phone[] = {
        {"message.p.a", 1, "2026-01-01T00:00:05Z"}, {"message.p.c", 2, "2026-01-01T00:00:01Z"},
        {"message.p.b", 2, "2026-01-01T00:00:01Z"}, {"message.p.d", 2, "2026-01-01T00:00:00Z"},
        {"message.p.e", 4, "2026-01-01T00:00:09Z"}, {"message.p.f", 5, "2026-01-01T00:00:09Z"},
        {"message.p.g", 7, "2026-01-01T00:00:09Z"}, {"message.p.h", 8, "2026-01-01T00:00:09Z"},
        {"message.p.gone", 9, "2026-01-01T00:00:09Z"},
    };
    // Among themselves these must come out as a, d, b, c, e, f, g, h. The three with sequence 2
    // part by time, so d at second 0 leads, and b and c, both at second 1, part by id. The table
    // lists c before b and d, so insertion order would give a wrong result.
    for (const auto& m : phone) {
        auto event = projection_event(std::string("evt.") + m.id, m.id, "conversations.messages", "message.created",
                                      {{"conversationId", kConversation}, {"text", m.id}, {"role", "assistant"}});
        event.stream_sequence = m.sequence;
        event.occurred_at = m.at;
        project_ok(event);
    }
    // Removed only after it was projected, so its row keeps sequence 9. The card and attachment
    // that name it below, and the page request at the end, rely on that row.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_messages SET tombstone = 1 WHERE message_id = 'message.p.gone'"));
    std::vector<OmbrelMessagesOutboxItem> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(send(outbound_input("key.page." + std::to_string(i), "Desk " + std::to_string(i))).value());
    // One of the four desk messages is delivered, so the outbox being paged has both a finished
    // item and waiting ones.
    const std::vector<std::string> delivered{sent[0].event.event_id};
    ASSERT_TRUE(mark_message_outbox_delivered(db(), data_keys_, authority_, kConversationStream, delivered, "ack.page",
                                              clock_));
    // A later revision of one desk message kept only in the archive is its newest event.
    ASSERT_TRUE(db().run(
        "INSERT INTO ombrel_continuity_ledger_archive SELECT owner_account_ref, 'event.archived.newer', "
        "source_device_id, source_runtime_id, origin_product, stream_id, 900, hlc_wall_time, hlc_counter, "
        "hlc_node_id, occurred_at, entity_id, entity_type, operation, revision + 1, tombstone, correlation_id, "
        "causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, signature_key_id, "
        "signature_value, envelope_json, received_at, received_at, 'baseline_reset' FROM ombrel_continuity_ledger "
        "WHERE event_id = ?1",
        sent[1].event.event_id));
    // One id serves as entity id and cardId, and with a prefix as event id, so ids must differ
    // between calls. data is taken by value, so filling in the common fields does not touch the
    // caller's object.
    const auto card = [&](const char* id, const char* kind, nlohmann::json data) {
        data["cardId"] = id;
        data["cardKind"] = kind;
        data["conversationId"] = kConversation;
        project_ok(projection_event(std::string("evt.") + id, id, "cards", "card.upserted", data));
    };
    // The cards hang on the first phone message, the last one, one in between, a removed one and
    // none at all, so at small limits they have to turn up on different pages.
    card("card.tool.a", "tool", {{"messageId", "message.p.a"}, {"receiptId", "receipt.a"}, {"toolState", "completed"}});
    card("card.tool.h", "tool", {{"messageId", "message.p.h"}, {"receiptId", "receipt.h"}});
    card("card.rich.c", "rich", {{"messageId", "message.p.c"}, {"body", "shared"}});
    card("card.thinking.loose", "activeThinking", {{"thinkingState", "thinking"}});
    card("card.rich.gone", "rich", {{"messageId", "message.p.gone"}});
    for (const auto* receipt : {"receipt.a", "receipt.h", "receipt.unused"})
        project_ok(projection_event(std::string("evt.") + receipt, receipt, "receipts", "receipt.upserted",
                                    {{"receiptId", receipt}, {"status", "verified"}}));
    // Attachments of a page's messages only: not of a removed message, nor of none.
    const std::pair<const char*, nlohmann::json> attachment_parents[] = {
        {"attachment.e", "message.p.e"}, {"attachment.a", "message.p.a"}, {"attachment.gone", "message.p.gone"},
        {"attachment.loose", nullptr}};
    // The loose attachment gets a JSON null as parentId, so the key is there but names no message.
    for (const auto& [id, parent] : attachment_parents)
        project_ok(projection_event(std::string("evt.") + id, id, "attachments", "attachment.upserted",
                                    {{"attachmentId", id}, {"parentId", parent}, {"status", "ready"}}));

    const auto whole = read_ombrel_conversation_messages_for_testing(db(), data_keys_, "account.42",
                                                                     kConversation).value();
    const auto reference = whole_read_reference(db());
    // Nine phone messages less the removed one make 8, and the four desk messages bring it to 12.
    // Both checks are fatal because the loops below index whole and reference by the same i.
    ASSERT_EQ(whole.size(), 12u);
    ASSERT_EQ(reference.size(), whole.size());
    // Attachments are looked up by message id, and these are the ids of live messages only. That
    // is why attachment.gone and attachment.loose are absent from the whole read.
    const auto all_ids = collect_ombrel_message_ids(whole);
    const auto whole_rich = read_ombrel_conversation_cards(db(), data_keys_, "account.42",
                                                           "ombrel_continuity_rich_message_blocks", kConversation);
    const auto whole_tools =
        read_ombrel_conversation_cards(db(), data_keys_, "account.42", "ombrel_continuity_tool_cards", kConversation);
    const auto whole_thinking = read_ombrel_conversation_cards(
        db(), data_keys_, "account.42", "ombrel_continuity_active_thinking_cards", kConversation);
    const auto whole_receipts = read_ombrel_conversation_receipts(db(), data_keys_, "account.42", kConversation);
    const auto whole_attachments = read_ombrel_message_attachments(db(), data_keys_, "account.42", all_ids);
    const auto whole_outbox =
        read_message_outbox_items(db(), data_keys_, authority_, std::string(kConversation)).value();
    // A receipt belongs to the conversation through a tool card that names it: receipt.a and
    // receipt.h do so. The receipts of the four queued messages are not counted here, as they
    // appear under outbox.
    ASSERT_EQ(whole_receipts.value().size(), 2u) << "receipt.unused has no tool card";
    EXPECT_EQ(ids_of_list(whole_attachments.value(), "attachmentId"),
              (std::set<std::string>{"attachment.a", "attachment.e"}));

    // For 12 messages, limit 1 gives twelve pages, 5 gives pages of 5, 5 and 2, and 11 leaves a
    // single message for the last page. 12 fits exactly, so its first page must already say that
    // nothing is earlier. 500 is the highest limit allowed.
    for (const std::int64_t limit : {1, 5, 11, 12, 500}) {
        SCOPED_TRACE(limit);
        std::vector<nlohmann::ordered_json> walked;
        std::set<std::string> rich, tools, thinking, receipts, attachments, outbox;
        // Empty for the first request, which asks for the newest page.
        std::optional<std::string> before;
        for (int page_number = 0;; ++page_number) {
            const auto page = read_ombrel_messages_conversation(db(), data_keys_, kConversation, {before, limit});
            ASSERT_TRUE(page) << page.error();
            const auto& messages = (*page)["messages"];
            ASSERT_LE(static_cast<std::int64_t>(messages.size()), limit);
            EXPECT_EQ((*page)["messageCount"], 12);
            // A page runs from old to new, and each further page is older than what has been
            // gathered, so putting it in front keeps walked in stream order.
            walked.insert(walked.begin(), messages.begin(), messages.end());
            // The pairs hold pointers, so the loop fills the sets declared above and not copies.
            // The first pair spells out its type, and the braces after it take the same one.
            for (const auto& [into, key] : {std::pair{&rich, "richBlocks"}, {&tools, "toolCards"},
                                            {&thinking, "activeThinkingCards"}}) {
                const auto found = ids_of((*page)[key], "cardId");
                into->insert(found.begin(), found.end());
            }
            for (const auto& id : ids_of((*page)["receipts"], "receiptId")) receipts.insert(id);
            const auto page_ids = ids_of(messages, "messageId");
            for (const auto& attachment : (*page)["attachments"]) {
                // An attachment must arrive with the page that shows its message. The union check
                // after the walk could not tell if it came with another page.
                EXPECT_TRUE(page_ids.contains(attachment["parentId"].get<std::string>()));
                attachments.insert(attachment["attachmentId"].get<std::string>());
            }
            for (const auto& id : ids_of((*page)["outbox"], "receiptId")) outbox.insert(id);
            // What belongs to no live message comes with the newest page only.
            EXPECT_EQ(ids_of((*page)["activeThinkingCards"], "cardId").contains("card.thinking.loose"),
                      page_number == 0);
            // Worked out after this page was added, so hasEarlier is checked against a count of
            // its own. At limit 5 the totals are 5, 10 and 12, which gives true, true and false.
            const bool more = walked.size() < whole.size();
            ASSERT_EQ((*page)["hasEarlier"], more);
            if (!more) break;
            // The first message of a page is its oldest. The next page ends just before it and
            // leaves it out; if it were included, walked would hold it twice and the size check
            // below would fail.
            before = messages[0]["messageId"].get<std::string>();
        }
        ASSERT_EQ(walked.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // The full record is compared, not just the id, so a message must read the same
            // whatever page it came in.
            EXPECT_EQ(walked[i], whole[i]) << i;
            const auto& provenance = walked[i]["provenance"];
            // Puts the record into the id and event form the SQL returns. Phone messages were
            // projected without a ledger row, so theirs end in "-".
            EXPECT_EQ(walked[i]["messageId"].get<std::string>() + "|" +
                          (provenance.is_null() ? std::string("-") : provenance["eventId"].get<std::string>()),
                      reference[i]);
        }
        // From here on, what all pages gave together is compared with the unpaged reads. Equal
        // sets mean that no limit loses an item at a page edge and none brings in a foreign one.
        EXPECT_EQ(rich, ids_of_list(whole_rich.value(), "cardId"));
        EXPECT_EQ(tools, ids_of_list(whole_tools.value(), "cardId"));
        EXPECT_EQ(thinking, ids_of_list(whole_thinking.value(), "cardId"));
        EXPECT_EQ(receipts, ids_of_list(whole_receipts.value(), "receiptId"));
        EXPECT_EQ(attachments, ids_of_list(whole_attachments.value(), "attachmentId"));
        std::set<std::string> whole_outbox_ids;
        for (const auto& item : whole_outbox) whole_outbox_ids.insert(item.receipt_id);
        EXPECT_EQ(outbox, whole_outbox_ids);
    }
    // Confirms that the reference really chose the archived event. Its revision is one above that
    // of the ledger event it was copied from, so it ranks first, and the provenance check above
    // therefore covers the archive too.
    EXPECT_NE(std::ranges::find(reference, sent[1].event.entity_id + "|event.archived.newer"), reference.end());

    struct Refusal {
        OmbrelMessagePageRequest page;
        std::string error;
    };
    // An unknown but well-formed id and a malformed one get different errors. 0 and 501 lie just
    // outside the allowed limits, whose ends, 1 and 500, were both accepted in the walk above.
    const Refusal refusals[] = {
        {{"message.unknown", 5}, std::string(kMessagePageBeforeUnknown)},
        {{"message p", 5}, "before is not a continuity contract identifier"},
        {{std::nullopt, 0}, "limit is not between 1 and 500"},
        {{std::nullopt, 501}, "limit is not between 1 and 500"},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(read_ombrel_messages_conversation(db(), data_keys_, kConversation, refusal.page).error(),
                  refusal.error);
    // A message since removed still marks where the earlier ones begin.
    const auto after_gone = read_ombrel_messages_conversation(db(), data_keys_, kConversation, {"message.p.gone", 50});
    ASSERT_TRUE(after_gone) << after_gone.error();
    // The removed message has sequence 9 and is not listed itself, so the page ends with sequence
    // 8.
    EXPECT_EQ((*after_gone)["messages"].back()["messageId"], "message.p.h");
}

// Read without a page, a conversation holds every message; a limit pages it.
TEST_F(MessageCommands, AConversationReadWithoutALimitHoldsEveryMessage) {
    for (int i = 0; i < 55; ++i) {
        // Padded to two digits so that the ids sort like the numbers. The sequences run from 1 to
        // 55.
        const auto id = fmt::format("message.all.{:02}", i);
        auto event = projection_event("evt." + id, id, "conversations.messages", "message.created",
                                      {{"conversationId", kConversation}, {"text", id}, {"role", "assistant"}});
        event.stream_sequence = i + 1;
        project_ok(event);
    }
    const auto whole = read_ombrel_messages_conversation(db(), data_keys_, kConversation, {});
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ((*whole)["messages"].size(), 55u);
    EXPECT_EQ((*whole)["messages"][0]["messageId"], "message.all.00");
    EXPECT_EQ((*whole)["hasEarlier"], false);
    const auto paged = read_ombrel_messages_conversation(db(), data_keys_, kConversation, {std::nullopt, 50});
    ASSERT_TRUE(paged) << paged.error();
    ASSERT_EQ((*paged)["messages"].size(), 50u);
    // A limit keeps the newest messages: of 55, the 5 oldest, 00 to 04, are left out, so the page
    // begins with 05.
    EXPECT_EQ((*paged)["messages"][0]["messageId"], "message.all.05");
    EXPECT_EQ((*paged)["hasEarlier"], true);
}

TEST_F(MessageCommands, TheSnapshotListsTheNewestWaitingItemsAndCountsTheRest) {
    std::vector<OmbrelMessagesOutboxItem> sent;
    for (int i = 0; i < kListedUndeliveredItems + 3; ++i) {
        // A second passes before each item, so no two share a time and newest first has only one
        // possible order.
        clock_.advance(std::chrono::seconds(1));
        sent.push_back(send(outbound_input("key.wait." + std::to_string(i), "Waiting " + std::to_string(i))).value());
    }
    // The newest and the oldest are delivered: the newest still waiting come first.
    const std::vector<std::string> delivered{sent.front().event.event_id, sent.back().event.event_id};
    // Delivering the newest item shows that the list is made of waiting items and not simply of
    // the latest ones.
    ASSERT_TRUE(mark_message_outbox_delivered(db(), data_keys_, authority_, kConversationStream, delivered, "ack.w",
                                              clock_));
    const auto snapshot = fresh_snapshot().value();
    std::vector<std::string> listed;
    for (const auto& item : snapshot["outbox"]) listed.push_back(item["receiptId"]);
    std::vector<std::string> expected;
    // The last index is the delivered item, so the walk starts at the one before it. With 23 sent
    // it takes indexes 21 down to 2, which is 20 items; index 1 is still waiting but falls off the
    // list.
    for (int i = static_cast<int>(sent.size()) - 2; static_cast<std::int64_t>(expected.size()) < kListedUndeliveredItems; --i)
        expected.push_back(sent[i].receipt_id);
    EXPECT_EQ(listed, expected);
    // The counts cover the whole outbox and not just the listed part: 23 sent less 2 delivered
    // leaves 21 pending, one more than is listed.
    EXPECT_EQ(snapshot["outboxCounts"].dump(), R"({"total":23,"delivered":2,"pending":21})");
}

TEST_F(MessageCommands, QueueAndRetryRingAfterTheLock) {
    const auto first = send(outbound_input("key.one")).value();
    // The same key again returns the item already queued and makes no second one, but it does ring
    // again. That is why the same event id is expected twice below, while the blank text after it
    // rings for nothing.
    const auto again = send(outbound_input("key.one")).value();
    EXPECT_EQ(again, first);
    EXPECT_FALSE(send(outbound_input("key.bad", " ")));
    EXPECT_EQ(rang_, (std::vector<std::string>{first.event.event_id, first.event.event_id}));

    // Time has to move so that the retry can be seen to renew updated_at while created_at stays as
    // it was.
    clock_.advance(std::chrono::seconds(30));
    const auto retried = retry(first.event.event_id).value();
    EXPECT_EQ(retried.status, "queued");
    EXPECT_EQ(retried.updated_at, "2026-03-01T08:00:30Z");
    EXPECT_EQ(retried.created_at, first.created_at);
    EXPECT_EQ(rang_.size(), 3u);
    // One entry per ring, for two sends and one retry: each time the account authority lock could
    // be taken by another thread, so the command had already let it go.
    EXPECT_EQ(lock_was_free_, (std::vector<bool>{true, true, true}));

    EXPECT_EQ(retry("event.unknown").error(), "The requested desktop outbox event was not found.");
    const std::vector<std::string> ids{first.event.event_id};
    ASSERT_TRUE(mark_message_outbox_delivered(db(), data_keys_, authority_, kConversationStream, ids, "ack.one",
                                              clock_));
    // Taken after the delivery and before the refused retry, so the comparison below shows that
    // the refusal left the stored receipt unchanged to the letter.
    const auto stored = db().query_scalar<std::string>("SELECT receipt_json FROM ombrel_continuity_receipts WHERE "
                                                       "kind = 'desktop-outbox'")
                            .value();
    EXPECT_EQ(retry(first.event.event_id).error(), "Delivered desktop outbox events cannot be requeued.");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT receipt_json FROM ombrel_continuity_receipts WHERE kind = "
                                             "'desktop-outbox'")
                  .value(),
              stored);
    // Still three: neither the unknown event nor the delivered one rang.
    EXPECT_EQ(rang_.size(), 3u);

    workspace_.sign_out();
    EXPECT_EQ(send(outbound_input("key.two")).error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(fresh_snapshot().error(), kAccountAuthoritySignInRequired);
}

TEST_F(MessageCommands, ReadsWaitForAnAuthorityTransitionInProgress) {
    // A sign-in or sign-out holds this lock across its change; a snapshot started
    // meanwhile reads only once it is over, and the reverse holds the same way.
    auto transition = lock_account_authority_transition();
    // The lock must really be held here, otherwise the timeout expected below would prove nothing.
    ASSERT_TRUE(transition);
    // The read runs on another thread with a connection of its own. It also drops the kept
    // snapshot first, so it has to go to the database.
    auto snapshot = std::async(std::launch::async, [this] {
        auto connection = open_workspace_db(workspace_.root()).value();
        return fresh_snapshot(connection).has_value();
    });
    // A read that did not wait for the lock would be back at once.
    EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    { auto released = std::move(*transition); }
    // The block above moved the lock into a local that ended with it, which released the lock.
    // get() then waits for the read, which must now finish and succeed.
    EXPECT_TRUE(snapshot.get());
}

// The snapshot the page is sent is answered from the last one while nothing it
// was read from changed; after each kind of change it is what a fresh read says.
TEST_F(MessageCommands, TheKeptSnapshotIsWhatAFreshReadSaysAfterEachChange) {
    // The kept snapshot outlives a single fixture, so one left by an earlier test is dropped
    // first.
    forget_kept_messages_snapshot_for_testing();
    auto other = open_workspace_db(workspace_.root()).value();
    int step = 0;
    // The order matters: the read that may be answered from the kept snapshot comes first, because
    // fresh_snapshot drops it. The clock stands still in this test, so the two texts cannot differ
    // in updatedAt.
    const auto expect_fresh = [&](const std::string& after) {
        const auto kept = read_ombrel_messages_snapshot_text(db(), data_keys_, clock_);
        ASSERT_TRUE(kept) << after << ": " << kept.error();
        const auto fresh = fresh_snapshot();
        ASSERT_TRUE(fresh) << after << ": " << fresh.error();
        EXPECT_EQ(*kept, fresh->dump()) << after;
        // Reached only if both reads succeeded, since a failed ASSERT returns from the lambda and
        // not from the test. The total is checked after the loop.
        ++step;
    };
    auto phone_message = projection_event("evt.phone.kept", "message.phone.kept", "conversations.messages",
                                          "message.created",
                                          {{"conversationId", kConversation}, {"text", "First"}, {"role", "user"}});
    phone_message.stream_sequence = 1;
    // The table's own CREATE statement is saved so that it can be dropped and later put back with
    // the same definition.
    const auto migration_state = db().query_scalar<std::string>(
                                         "SELECT sql FROM sqlite_master WHERE name = "
                                         "'ombrel_continuity_crypto_migration_state'")
                                     .value();
    // The steps build on each other and must stay in this order. The table is dropped so that
    // plain documents open, then a document is made plain, and with the table back that same
    // document no longer opens. The steps marked as nothing check a repeated read without a
    // change.
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"a phone message projected on the same connection", [&] { project_ok(phone_message); }},
        {"nothing again", [] {}},
        {"a reply queued on another connection",
         [&] {
             // An empty doorbell is passed, since only the commit from the other connection
             // matters here.
             ASSERT_TRUE(queue_ombrel_messages_outbound(other, {data_keys_, signing_keys_},
                                                        outbound_input("key.kept", "Second"), clock_, {}));
         }},
        {"the store's crypto migration state gone (plain documents open again)",
         [&] { ASSERT_TRUE(db().execute("DROP TABLE ombrel_continuity_crypto_migration_state")); }},
        {"a conversation's document made plain by another connection",
         [&] {
             ASSERT_TRUE(other.execute(
                 "UPDATE ombrel_continuity_conversations SET protected_json = NULL, metadata_json = '{}'"));
         }},
        {"the store's crypto migration state back (plain documents no longer open)",
         [&] { ASSERT_TRUE(db().execute(migration_state)); }},
    };
    for (const auto& [after, change] : changes) {
        change();
        expect_fresh(after);
    }
    EXPECT_EQ(step, static_cast<int>(changes.size()));
    const auto last = nlohmann::ordered_json::parse(read_ombrel_messages_snapshot_text(db(), data_keys_, clock_).value());
    EXPECT_TRUE(last["conversations"].empty()) << "a plain document after the migration began is not shown";
    // The conversation is hidden but not forgotten: its row is counted as one that could not be
    // revealed.
    EXPECT_EQ(last["warning"]["degradedRowCount"], 1);
}

// A read while the keyring is out of reach is degraded; once the keyring is back
// the next read is whole, though nothing was committed in between.
TEST_F(MessageCommands, ADegradedSnapshotIsNotKept) {
    forget_kept_messages_snapshot_for_testing();
    auto phone_message = projection_event("evt.phone.degraded", "message.phone.degraded", "conversations.messages",
                                          "message.created",
                                          {{"conversationId", kConversation}, {"text", "Hello"}, {"role", "user"}});
    phone_message.stream_sequence = 1;
    project_ok(phone_message);
    const auto whole = fresh_snapshot().value();
    // The baseline has to be whole, or the comparison at the end could match two degraded answers.
    ASSERT_TRUE(whole["warning"].is_null()) << whole.dump();
    ASSERT_EQ(whole["conversations"].size(), 1u);

    // Nothing kept, so the next read reads the rows with the keyring away.
    forget_kept_messages_snapshot_for_testing();
    // The failure lasts until clear_failures, so each key load during the next read meets it.
    data_credentials_->inject_failure(platform::CredentialOperation::load,
                                      {platform::CredentialErrorKind::store_unavailable, "keyring locked"});
    const auto degraded = read_ombrel_messages_snapshot_text(db(), data_keys_, clock_);
    // An unreachable keyring does not fail the read. It succeeds and says in its warning what is
    // missing.
    ASSERT_TRUE(degraded) << degraded.error();
    EXPECT_FALSE(nlohmann::ordered_json::parse(*degraded)["warning"].is_null()) << *degraded;

    data_credentials_->clear_failures();
    // The kept snapshot is deliberately not dropped here. Had the degraded answer been kept, it
    // would come back now, as no commit has happened that could outdate it.
    const auto after = read_ombrel_messages_snapshot_text(db(), data_keys_, clock_);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, whole.dump());
    // And the whole one is kept again.
    EXPECT_EQ(read_ombrel_messages_snapshot_text(db(), data_keys_, clock_).value(), whole.dump());
}

TEST_F(MessageCommands, AvatarDataUrls) {
    // The bytes 0x89 0x50 are 16 bits, cut into groups of six as 34, 21 and 0, which base64 writes
    // as i, V and A, with one = as padding.
    EXPECT_EQ(continuity_avatar_data_url("image/png", "\x89\x50"), "data:image/png;base64,iVA=");
    // Only plain image types pass. SVG is refused in either case, and so are a parameter, an empty
    // subtype and a type that merely starts with image. A comma would end the header of a data URL
    // early.
    for (const auto* refused : {"text/html", "image/svg+xml", "image/SVG+XML", "image/png;charset=x", "image/",
                                "image/a,b", "imagex/png"})
        EXPECT_EQ(continuity_avatar_data_url(refused, "x"), std::nullopt) << refused;

    // Two accounts hold the same image under different refs, so the lookups below differ only in
    // the ref and its owner.
    ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_avatar_assets VALUES ('account.42', 'ref', 'image/png', 2, "
                         "?1, 't'), ('account.7', 'theirs', 'image/png', 2, ?1, 't')",
                         db::Blob{0x89, 0x50}));
    EXPECT_EQ(read_continuity_avatar_asset(db(), "ref").value(), "data:image/png;base64,iVA=");
    // The ref is matched as given, without trimming. No match is an empty value and not an error,
    // and a ref owned by another account looks just the same.
    EXPECT_EQ(read_continuity_avatar_asset(db(), " ref ").value(), std::nullopt);
    EXPECT_EQ(read_continuity_avatar_asset(db(), "theirs").value(), std::nullopt);
    workspace_.sign_out();
    // Signed out there is no account to look under, so this is an error and not the empty value of
    // an unknown ref.
    EXPECT_EQ(read_continuity_avatar_asset(db(), "ref").error(), kAccountAuthoritySignInRequired);
}

TEST_F(MessageCommands, ContactsSortByFoldedNameThenEntity) {
    // A null name leaves displayName out altogether, while any other value, even a number, is
    // stored as it is.
    const auto contact = [](const char* entity, nlohmann::json name) {
        nlohmann::json c{{"entityId", entity}};
        if (!name.is_null()) c["displayName"] = name;
        return c;
    };
    std::vector<nlohmann::json> contacts{contact("e.3", "delta"), contact("e.1", "delta"), contact("Gamma", nullptr),
                                         contact("e.2", "beta"), contact("e.4", "Alpha"), contact("e.0", 7)};
    std::stable_sort(contacts.begin(), contacts.end(), compare_ombrel_contacts_for_testing);
    std::vector<std::string> order;
    for (const auto& c : contacts) order.push_back(c["entityId"]);
    // The folded names alpha and beta come first. The two named delta tie and go by entity, e.1
    // before e.3, though they were given the other way round, so a stable sort alone would not do
    // it. The name 7 is not a string, so that contact sorts by its entity id e.0, after delta and
    // before gamma.
    EXPECT_EQ(order, (std::vector<std::string>{"e.4", "e.2", "e.1", "e.3", "e.0", "Gamma"}));
}

}  // namespace
}  // namespace orvel::testing
