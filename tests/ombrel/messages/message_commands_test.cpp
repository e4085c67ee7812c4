// The message command bodies: the snapshot and conversation views, queueing and
// retry with their doorbell, and the avatar reader.
#include <gtest/gtest.h>

#include <future>

#include "fixtures/wait_until.h"
#include "ombrel/projection/continuity_projection_fixture.h"
#include "message_outbox_fixture.h"
#include "ombrel/messages/message_commands.h"
#include "ombrel/messages/message_read_model.h"

namespace orvel::testing {
namespace {

class MessageCommands : public MessageOutboxWorkspace {
protected:
    // Rings record the event id, and whether the authority lock was free then.
    OutboxDoorbellRing recorder() {
        return [this](std::string event_id) {
            auto free = std::async(std::launch::async, [] { return lock_account_authority_transition().has_value(); });
            rang_.push_back(event_id);
            lock_was_free_.push_back(free.wait_for(kPatience) == std::future_status::ready && free.get());
        };
    }
    Result<OmbrelMessagesOutboxItem> send(const OmbrelOutboundMessageInput& input) {
        return queue_ombrel_messages_outbound(db(), {data_keys_, signing_keys_}, input, clock_, recorder());
    }
    Result<OmbrelMessagesOutboxItem> retry(std::string_view event_id) {
        return retry_ombrel_messages_outbox(db(), data_keys_, event_id, clock_, recorder());
    }
    void project_ok(const ContinuityEventEnvelope& event) {
        const auto projected = apply_continuity_event_projection(db(), data_keys_, event);
        ASSERT_TRUE(projected) << projected.error();
    }
    static std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : object.items()) keys.push_back(key);
        return keys;
    }

    std::vector<std::string> rang_;
    std::vector<bool> lock_was_free_;
};

TEST_F(MessageCommands, SnapshotOfTheAccount) {
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 1"));
    auto empty = read_ombrel_messages_snapshot(db(), data_keys_, clock_);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->dump(), R"({"contactsAgents":[],"conversations":[],"outbox":[],"warning":null,)"
                             R"("updatedAt":"2026-03-01T08:00:00Z"})");

    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 0"));
    const auto item = send(outbound_input("key.one", "Reply text")).value();
    for (const auto* name : {"beta", "Alpha"})
        project_ok(projection_event(std::string("evt.contact.") + name, std::string("contact.") + name,
                                    "contacts.agents", "contact.upserted", {{"displayName", name}}));
    project_ok(projection_event("evt.contact.gamma", "Gamma", "contacts.agents", "agent.upserted", {}));
    // A conversation whose sealed document no longer opens counts once.
    open_conversation("conversation.damaged", "stream.damaged");
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET protected_json = 'orvel-field:v3:x' WHERE "
                             "conversation_id = 'conversation.damaged'"));

    const auto snapshot = read_ombrel_messages_snapshot(db(), data_keys_, clock_).value();
    EXPECT_EQ(keys_of(snapshot),
              (std::vector<std::string>{"contactsAgents", "conversations", "outbox", "warning", "updatedAt"}));
    ASSERT_EQ(snapshot["conversations"].size(), 1u);
    const auto& summary = snapshot["conversations"][0];
    EXPECT_EQ(keys_of(summary),
              (std::vector<std::string>{"conversationId", "entityId", "status", "participantIds", "metadata",
                                        "streamId", "lastMessageId", "lastMessageText", "lastMessageAt",
                                        "unreadCount", "updatedAt"}));
    EXPECT_EQ(summary["participantIds"], nlohmann::ordered_json::parse(R"(["device.phone"])"));
    EXPECT_EQ(summary["streamId"], kConversationStream);
    EXPECT_EQ(summary["lastMessageId"], item.event.entity_id);
    EXPECT_EQ(summary["lastMessageText"], "Reply text");
    EXPECT_EQ(snapshot["outbox"][0]["receiptId"], item.receipt_id);
    std::vector<std::string> names;
    for (const auto& contact : snapshot["contactsAgents"]) names.push_back(contact["entityId"]);
    EXPECT_EQ(names, (std::vector<std::string>{"contact.Alpha", "contact.beta", "Gamma"}));
    EXPECT_EQ(snapshot["warning"].dump(),
              R"({"code":"continuity_snapshot_degraded","degradedRowCount":1,"message":"1 protected continuity )"
              R"(row(s) could not be revealed and were omitted or shown with limited identity."})");
}

TEST_F(MessageCommands, ConversationView) {
    auto phone_message = projection_event("evt.phone.m", "message.phone.1", "conversations.messages",
                                          "message.created",
                                          {{"conversationId", kConversation}, {"text", "From the phone"},
                                           {"attachmentIds", {"att.1", 3}}, {"role", "user"}});
    phone_message.stream_sequence = 1;
    project_ok(phone_message);
    const auto reply = send(outbound_input("key.reply", "From the desk")).value();

    const auto view = read_ombrel_messages_conversation(db(), data_keys_, kConversation);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(keys_of(*view), (std::vector<std::string>{"summary", "messages", "richBlocks", "toolCards",
                                                        "activeThinkingCards", "receipts", "attachments", "outbox"}));
    const auto& messages = (*view)["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(keys_of(messages[0]),
              (std::vector<std::string>{"messageId", "conversationId", "requestId", "replyToMessageId",
                                        "senderAgentId", "senderDeviceId", "role", "text", "format",
                                        "attachmentIds", "status", "streamSequence", "occurredAt", "metadata",
                                        "revision", "provenance"}));
    EXPECT_EQ(messages[0]["text"], "From the phone");
    EXPECT_EQ(messages[0]["attachmentIds"], nlohmann::ordered_json::parse(R"(["att.1"])"));
    EXPECT_EQ(messages[0]["provenance"], nullptr) << "the phone event was projected without a ledger row";
    EXPECT_EQ(messages[1]["text"], "From the desk");
    EXPECT_EQ(keys_of(messages[1]["provenance"]),
              (std::vector<std::string>{"causationId", "correlationId", "deviceId", "eventId", "product",
                                        "runtimeId", "streamId"}));
    EXPECT_EQ(messages[1]["provenance"]["eventId"], reply.event.event_id);
    EXPECT_EQ((*view)["outbox"].size(), 1u);

    for (const auto* bad : {"a b", "", "x/y"})
        EXPECT_EQ(read_ombrel_messages_conversation(db(), data_keys_, bad).error(),
                  "conversationId is not a continuity contract identifier");
    EXPECT_EQ(read_ombrel_messages_conversation(db(), data_keys_, std::string(257, 'c')).error(),
              "conversationId is not a continuity contract identifier");
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET tombstone = 1"));
    EXPECT_EQ(read_ombrel_messages_conversation(db(), data_keys_, kConversation).error(),
              "The requested continuity conversation was not found.");
}

TEST_F(MessageCommands, QueueAndRetryRingAfterTheLock) {
    const auto first = send(outbound_input("key.one")).value();
    const auto again = send(outbound_input("key.one")).value();
    EXPECT_EQ(again, first);
    EXPECT_FALSE(send(outbound_input("key.bad", " ")));
    EXPECT_EQ(rang_, (std::vector<std::string>{first.event.event_id, first.event.event_id}));

    clock_.advance(std::chrono::seconds(30));
    const auto retried = retry(first.event.event_id).value();
    EXPECT_EQ(retried.status, "queued");
    EXPECT_EQ(retried.updated_at, "2026-03-01T08:00:30Z");
    EXPECT_EQ(retried.created_at, first.created_at);
    EXPECT_EQ(rang_.size(), 3u);
    EXPECT_EQ(lock_was_free_, (std::vector<bool>{true, true, true}));

    EXPECT_EQ(retry("event.unknown").error(), "The requested desktop outbox event was not found.");
    const std::vector<std::string> ids{first.event.event_id};
    ASSERT_TRUE(mark_message_outbox_delivered(db(), data_keys_, authority_, kConversationStream, ids, "ack.one",
                                              clock_));
    const auto stored = db().query_scalar<std::string>("SELECT receipt_json FROM ombrel_continuity_receipts WHERE "
                                                       "kind = 'desktop-outbox'")
                            .value();
    EXPECT_EQ(retry(first.event.event_id).error(), "Delivered desktop outbox events cannot be requeued.");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT receipt_json FROM ombrel_continuity_receipts WHERE kind = "
                                             "'desktop-outbox'")
                  .value(),
              stored);
    EXPECT_EQ(rang_.size(), 3u);

    workspace_.sign_out();
    EXPECT_EQ(send(outbound_input("key.two")).error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(read_ombrel_messages_snapshot(db(), data_keys_, clock_).error(), kAccountAuthoritySignInRequired);
}

TEST_F(MessageCommands, ReadsWaitForAnAuthorityTransitionInProgress) {
    // A sign-in or sign-out holds this lock across its change; a snapshot started
    // meanwhile reads only once it is over, and the reverse holds the same way.
    auto transition = lock_account_authority_transition();
    ASSERT_TRUE(transition);
    auto snapshot = std::async(std::launch::async, [this] {
        auto connection = open_workspace_db(workspace_.root()).value();
        return read_ombrel_messages_snapshot(connection, data_keys_, clock_).has_value();
    });
    // A read that did not wait for the lock would be back at once.
    EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    { auto released = std::move(*transition); }
    EXPECT_TRUE(snapshot.get());
}

TEST_F(MessageCommands, AvatarDataUrls) {
    EXPECT_EQ(continuity_avatar_data_url("image/png", "\x89\x50"), "data:image/png;base64,iVA=");
    for (const auto* refused : {"text/html", "image/svg+xml", "image/SVG+XML", "image/png;charset=x", "image/",
                                "image/a,b", "imagex/png"})
        EXPECT_EQ(continuity_avatar_data_url(refused, "x"), std::nullopt) << refused;

    ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_avatar_assets VALUES ('account.42', 'ref', 'image/png', 2, "
                         "?1, 't'), ('account.7', 'theirs', 'image/png', 2, ?1, 't')",
                         db::Blob{0x89, 0x50}));
    EXPECT_EQ(read_continuity_avatar_asset(db(), "ref").value(), "data:image/png;base64,iVA=");
    EXPECT_EQ(read_continuity_avatar_asset(db(), " ref ").value(), std::nullopt);
    EXPECT_EQ(read_continuity_avatar_asset(db(), "theirs").value(), std::nullopt);
    workspace_.sign_out();
    EXPECT_EQ(read_continuity_avatar_asset(db(), "ref").error(), kAccountAuthoritySignInRequired);
}

TEST_F(MessageCommands, ContactsSortByFoldedNameThenEntity) {
    const auto contact = [](const char* entity, nlohmann::json name) {
        nlohmann::json c{{"entityId", entity}};
        if (!name.is_null()) c["displayName"] = name;
        return c;
    };
    std::vector<nlohmann::json> contacts{contact("e.3", "delta"), contact("e.1", "delta"), contact("Gamma", nullptr),
                                         contact("e.2", "beta"), contact("e.4", "Alpha"), contact("e.0", 7)};
    std::stable_sort(contacts.begin(), contacts.end(), compare_ombrel_contacts);
    std::vector<std::string> order;
    for (const auto& c : contacts) order.push_back(c["entityId"]);
    EXPECT_EQ(order, (std::vector<std::string>{"e.4", "e.2", "e.1", "e.3", "e.0", "Gamma"}));
}

}  // namespace
}  // namespace orvel::testing
