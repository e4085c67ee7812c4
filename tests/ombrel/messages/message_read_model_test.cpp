// The conversation summary's lenient reveal and the plain-column readers of the
// message read model.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "ombrel/projection/continuity_projection_fixture.h"
#include "ombrel/messages/message_read_model.h"

namespace orvel::testing {
namespace {

class MessageReadModel : public ContinuityProjectionWorkspace {
protected:
    // The caller sets degraded to 0 before each read and afterwards finds in it how many rows
    // could not be revealed.
    Result<std::optional<nlohmann::ordered_json>> summary(std::uint64_t& degraded) {
        return read_ombrel_conversation_summary(db(), data_keys_, "account.42", "conversation.one", degraded);
    }
    // The revision goes into the event id as well, so revision 2 arrives as evt.c.2: a new event
    // on the same conversation, not a repeat of the first.
    void conversation(nlohmann::json data, std::int64_t revision) {
        data["conversationId"] = "conversation.one";
        auto event = projection_event("evt.c." + std::to_string(revision), "conversation.one",
                                      "conversations.messages", "conversation.upserted", data);
        event.revision = revision;
        project_ok(event);
    }
};

TEST_F(MessageReadModel, SummaryParticipantsAgentAndUnreadCount) {
    // Agent.x is named twice, once padded with blanks in the first entry and once as the third
    // participant, yet shows up once in the expected ids. The empty contactId adds no id, so three
    // entries give four ids.
    const nlohmann::json participants = nlohmann::json::parse(
        R"([{"participantId":"device.a","agentId":"  agent.x  ","contactId":""},
            {"participantId":"device.b","agentId":"agent.y"}, {"participantId":"agent.x"}])");
    struct Case {
        const char* name;
        nlohmann::json extra;
        nlohmann::json unread;
        nlohmann::json agent;
    };
    // A present unreadCount wins even when it is unusable: the text "3" gives null and does not
    // fall back to the 2 in unread. 18446744073709551615 is above the signed 64-bit range and
    // gives null too, while -1 passes through unchanged. A blank agentId is treated as missing and
    // filled from the participants, where agent.x comes before agent.y; a real one is kept.
    const Case cases[] = {
        {"no counts", nlohmann::json::object(), nullptr, "agent.x"},
        {"unreadCount as text does not fall back", {{"unreadCount", "3"}, {"unread", 2}}, nullptr, "agent.x"},
        {"only unread", {{"unread", -1}}, -1, "agent.x"},
        {"beyond i64", {{"unreadCount", 18446744073709551615ull}}, nullptr, "agent.x"},
        {"blank agent id is filled", {{"agentId", "  "}, {"unreadCount", 4}}, 4, "agent.x"},
        {"own agent id stays", {{"agentId", "agent.own"}}, nullptr, "agent.own"},
    };
    std::int64_t revision = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = c.extra;
        data["participants"] = participants;
        // The same conversation is upserted for every case, so a value left over from the previous
        // case would show as a wrong count or agent in the next.
        conversation(data, revision++);
        std::uint64_t degraded = 0;
        const auto read = summary(degraded);
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(read->has_value());
        const auto& s = **read;
        EXPECT_EQ(s["participantIds"], nlohmann::ordered_json::parse(R"(["agent.x","device.a","device.b","agent.y"])"));
        EXPECT_EQ(s["unreadCount"], nlohmann::ordered_json(c.unread));
        EXPECT_EQ(s["metadata"]["agentId"], nlohmann::ordered_json(c.agent));
        EXPECT_EQ(s["streamId"], nullptr) << "no ledger event and no binding";
        EXPECT_EQ(degraded, 0u);
    }
}

TEST_F(MessageReadModel, SummaryCountsWhatItCannotReveal) {
    conversation({{"participantIds", {"device.a"}}}, 1);
    auto message = projection_event("evt.m", "message.one", "conversations.messages", "message.created",
                                    {{"conversationId", "conversation.one"}, {"text", " kept as is "}});
    project_ok(message);
    std::uint64_t degraded = 0;
    EXPECT_EQ((*summary(degraded).value())["lastMessageText"], " kept as is ");
    // Two kinds of damage at once: the message has no sealed value, and the participant has one
    // that cannot be opened.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_messages SET protected_json = NULL; UPDATE "
                             "ombrel_continuity_conversation_participants SET protected_json = 'orvel-field:v3:x'"));
    const auto thinned = summary(degraded).value();
    ASSERT_TRUE(thinned);
    EXPECT_EQ((*thinned)["lastMessageText"], nullptr);
    // The participant's id is still listed after its sealed part is lost, because the id also
    // stands in a plain column. The row is counted as degraded all the same.
    EXPECT_EQ((*thinned)["participantIds"], nlohmann::ordered_json::parse(R"(["device.a"])"));
    // One for the message and one for the participant.
    EXPECT_EQ(degraded, 2u);

    // Before the migration a plain conversation shows; after it, it is omitted and counted.
    ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET protected_json = NULL"));
    // Renaming the state table makes the store look unmigrated, and renaming it back restores that
    // state with its rows intact.
    ASSERT_TRUE(db().execute("ALTER TABLE ombrel_continuity_crypto_migration_state RENAME TO migration_state_aside"));
    degraded = 0;
    EXPECT_TRUE(summary(degraded).value().has_value());
    ASSERT_TRUE(db().execute("ALTER TABLE migration_state_aside RENAME TO ombrel_continuity_crypto_migration_state"));
    degraded = 0;
    EXPECT_EQ(summary(degraded).value(), std::nullopt);
    // A lower bound, because the message and participant rows damaged earlier are still in the
    // store beside the conversation.
    EXPECT_GE(degraded, 1u);
}

// The batched read gives what one read per conversation gives, row for row and
// count for count, over the cases that thin out or fall back.
TEST_F(MessageReadModel, BatchedSummariesEqualOneReadEach) {
    // Both lambdas draw on this one counter, so the order of the calls below is the stream order
    // and the message projected last is the newest.
    std::int64_t sequence = 1;
    const auto project_conversation = [&](const std::string& id, nlohmann::json data) {
        data["conversationId"] = id;
        auto event = projection_event("evt." + id, id, "conversations.messages", "conversation.upserted", data);
        event.stream_sequence = sequence++;
        project_ok(event);
    };
    // Messages in the order projected.
    const auto project_message = [&](const std::string& id, const std::string& conversation) {
        auto event = projection_event("evt." + id, id, "conversations.messages", "message.created",
                                      {{"conversationId", conversation}, {"text", "text of " + id}});
        event.stream_sequence = sequence++;
        project_ok(event);
    };
    // The conversations differ in where the agent comes from: a participant for c.agent, the
    // messages' sender for c.sender, and the conversation's own document for the two c.tie ones.
    // The others have no messages or lose sealed rows in the update further down.
    project_conversation("c.agent", {{"participants", {{{"participantId", "device.a"}, {"agentId", "agent.p"}}}}});
    project_message("m.a1", "c.agent");
    project_message("m.a2", "c.agent");
    project_conversation("c.omitted", nlohmann::json::object());
    project_conversation("c.bad-participant",
                         {{"participants", {{{"participantId", "device.b"}}, {{"participantId", "device.c"}}}}});
    project_message("m.b1", "c.bad-participant");
    project_conversation("c.no-messages", {{"participantIds", {"device.d"}}});
    project_conversation("c.sender", nlohmann::json::object());
    project_message("m.s1", "c.sender");
    project_message("m.s2", "c.sender");
    project_message("m.s3", "c.sender");
    project_conversation("c.tie.b", {{"agentId", "agent.own"}});
    project_conversation("c.tie.a", {{"agentId", "agent.own"}});
    // The rows are changed behind the projection's back, so sealed values and plain columns no
    // longer agree. In c.sender the oldest message gets a blank sender and the two later ones get
    // agent.s, so a blank must not be taken for an agent. The equal updated_at on both c.tie rows
    // leaves their order to the id.
    ASSERT_TRUE(db().execute(
        "UPDATE ombrel_continuity_conversations SET protected_json = 'orvel-field:v3:x' WHERE conversation_id = "
        "'c.omitted'; UPDATE ombrel_continuity_conversation_participants SET protected_json = 'orvel-field:v3:x' "
        "WHERE participant_id = 'device.c'; UPDATE ombrel_continuity_messages SET sender_agent_id = 'agent.s' WHERE "
        "message_id IN ('m.s2', 'm.s3'); UPDATE ombrel_continuity_messages SET sender_agent_id = '  ' WHERE "
        "message_id = 'm.s1'; UPDATE ombrel_continuity_messages SET protected_json = NULL WHERE message_id = "
        "'m.b1'; UPDATE ombrel_continuity_conversations SET updated_at = '2026-01-01T00:00:00Z' WHERE "
        "conversation_id LIKE 'c.tie.%'"));

    auto ids = db().query_all(
                       "SELECT conversation_id FROM ombrel_continuity_conversations WHERE owner_account_ref = "
                       "'account.42' AND tombstone = 0 ORDER BY updated_at DESC, conversation_id ASC",
                       [](const db::Statement& row) { return row.column_text(0); })
                   .value();
    // Seven although c.omitted cannot be revealed: this query looks at plain columns alone and
    // does not open the sealed document.
    ASSERT_EQ(ids.size(), 7u);
    // An id without a row must still get an entry in the batch. Otherwise the results would have
    // seven entries for eight ids and could not be matched by position.
    ids.push_back("c.missing");
    ContinuityDataKeyCache cache;
    const auto batched = read_ombrel_conversation_summaries(db(), data_keys_, "account.42", ids, cache);
    ASSERT_TRUE(batched) << batched.error();
    ASSERT_EQ(batched->size(), ids.size());
    // Position is the link between an id and its result, so both the summary and the degraded
    // count are compared index by index. The count starts from 0 in each round, since a total
    // carried over would not match the batch's count per conversation.
    for (std::size_t index = 0; index < ids.size(); ++index) {
        SCOPED_TRACE(ids[index]);
        std::uint64_t degraded = 0;
        const auto one = read_ombrel_conversation_summary(db(), data_keys_, "account.42", ids[index], degraded);
        ASSERT_TRUE(one) << one.error();
        EXPECT_EQ((*batched)[index].summary, *one);
        EXPECT_EQ((*batched)[index].degraded, degraded);
    }
    // The id has to be in the list: find returns the end for an unknown one, and the index would
    // then lie past the last result. The reference points into batched and is valid as long as
    // that is.
    const auto summary_of = [&](std::string_view id) -> const OmbrelConversationSummaryRead& {
        return (*batched)[std::find(ids.begin(), ids.end(), id) - ids.begin()];
    };
    // What each case is, so the equality above is over the cases meant.
    EXPECT_EQ(summary_of("c.omitted").summary, std::nullopt);
    // An omitted conversation and a missing one both give no summary; the count tells them apart,
    // 1 for a row that could not be revealed and 0 for no row at all.
    EXPECT_EQ(summary_of("c.omitted").degraded, 1u);
    EXPECT_EQ(summary_of("c.missing").summary, std::nullopt);
    EXPECT_EQ(summary_of("c.missing").degraded, 0u);
    EXPECT_EQ(summary_of("c.bad-participant").degraded, 2u) << "a participant and a last message unrevealed";
    // Device.c stays in the list though its sealed part is broken, because its id is read from the
    // plain column.
    EXPECT_EQ((*summary_of("c.bad-participant").summary)["participantIds"],
              nlohmann::ordered_json::parse(R"(["device.b","device.c"])"));
    EXPECT_EQ((*summary_of("c.agent").summary)["lastMessageText"], "text of m.a2");
    EXPECT_EQ((*summary_of("c.agent").summary)["metadata"]["agentId"], "agent.p");
    EXPECT_EQ((*summary_of("c.no-messages").summary)["lastMessageId"], nullptr);
    // The own document and the participants name no agent here, so it comes from the messages,
    // past the blank sender of m.s1.
    EXPECT_EQ((*summary_of("c.sender").summary)["metadata"]["agentId"], "agent.s");
    EXPECT_EQ((*summary_of("c.sender").summary)["lastMessageId"], "m.s3");
    EXPECT_EQ((*summary_of("c.tie.a").summary)["metadata"]["agentId"], "agent.own");
    // C.tie.a was projected after c.tie.b but sorts ahead of it, so with equal times the id
    // decides and not the order of arrival.
    EXPECT_LT(std::find(ids.begin(), ids.end(), "c.tie.a"), std::find(ids.begin(), ids.end(), "c.tie.b"));
}

// A summary kept from an earlier read is the one a fresh read makes, after each
// change a sync or a repair makes to the rows it is made from.
TEST_F(MessageReadModel, KeptSummariesFollowEveryRowTheyAreMadeFrom) {
    std::int64_t sequence = 1;
    // A later document for the same conversation needs a higher revision, which is why the changes
    // to c.one below pass 2 and 3 while the other events keep the default of 1.
    const auto project = [&](std::string event_id, std::string entity, std::string type, nlohmann::json data,
                             std::int64_t revision = 1) {
        auto event = projection_event(std::move(event_id), std::move(entity), "conversations.messages",
                                      std::move(type), std::move(data));
        event.stream_sequence = sequence++;
        event.revision = revision;
        project_ok(event);
    };
    project("evt.c1", "c.one", "conversation.upserted",
            {{"conversationId", "c.one"}, {"participants", {{{"participantId", "device.a"}}}}});
    project("evt.m1", "m.1", "message.created", {{"conversationId", "c.one"}, {"text", "first"}});
    project("evt.m2", "m.2", "message.created", {{"conversationId", "c.one"}, {"text", "second"}});
    project("evt.c2", "c.two", "conversation.upserted", {{"conversationId", "c.two"}, {"unreadCount", 1}});

    struct Change {
        const char* name;
        std::function<void()> make;
    };
    // The changes build on one another, so their order matters. M.3 becomes the newest message in
    // the first step and is tombstoned in the sixth, which makes m.2 the newest again; the seventh
    // then removes the sealed value of m.2 and so hits the message the summary shows. Moved ahead
    // of the sixth, that step would damage a message hidden behind m.3. Likewise, the sender set
    // on m.1 is cleared before a participant names an agent.
    const Change changes[] = {
        {"a newer message", [&] { project("evt.m3", "m.3", "message.created", {{"conversationId", "c.one"}, {"text", "third"}}); }},
        {"an older message names an agent",
         [&] { ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_messages SET sender_agent_id = 'agent.s' WHERE message_id = 'm.1'")); }},
        {"that agent is cleared again",
         [&] { ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_messages SET sender_agent_id = NULL WHERE message_id = 'm.1'")); }},
        {"the conversation's own document",
         [&] { project("evt.c1b", "c.one", "conversation.upserted", {{"conversationId", "c.one"}, {"unreadCount", 5}, {"participants", {{{"participantId", "device.a"}}}}}, 2); }},
        {"a participant names an agent",
         [&] { project("evt.c1c", "c.one", "conversation.upserted", {{"conversationId", "c.one"}, {"participants", {{{"participantId", "device.a"}, {"agentId", "agent.p"}}}}}, 3); }},
        {"the newest message is taken back",
         [&] { ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_messages SET tombstone = 1 WHERE message_id = 'm.3'")); }},
        {"a message that cannot be revealed",
         [&] { ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_messages SET protected_json = NULL WHERE message_id = 'm.2'")); }},
        {"the other conversation's status",
         [&] { ASSERT_TRUE(db().execute("UPDATE ombrel_continuity_conversations SET status = 'archived' WHERE conversation_id = 'c.two'")); }},
    };
    // Both conversations are read every time, so a change to one also shows whether the kept
    // summary of the other is still right.
    const std::vector<std::string> ids = {"c.one", "c.two"};
    const auto read = [&] {
        // The key cache is new for each read, so whatever is kept from one read to the next lives
        // outside it.
        ContinuityDataKeyCache cache;
        auto summaries = read_ombrel_conversation_summaries(db(), data_keys_, "account.42", ids, cache);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a lambda that returns one.
        EXPECT_TRUE(summaries) << summaries.error();
        // The degraded count travels with the summary, so a kept summary with an outdated count
        // fails the comparison too.
        std::vector<std::pair<std::optional<nlohmann::ordered_json>, std::uint64_t>> each;
        for (auto& summary : summaries.value()) each.emplace_back(std::move(summary.summary), summary.degraded);
        return each;
    };
    (void)read();
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Three reads per change. This one leaves summaries from before the change, the second may
        // reuse them and must still notice it, and the third runs after they are forgotten and so
        // works from the rows.
        const auto before = read();
        change.make();
        const auto kept = read();
        // Without this the last read could reuse the same kept documents, and comparing it with
        // the second would prove nothing.
        forget_revealed_summary_documents();
        const auto fresh = read();
        EXPECT_EQ(kept, fresh);
        // Guards the equality above: if a change had no effect on the summaries, kept and fresh
        // would agree even when nothing followed the rows.
        EXPECT_NE(kept, before) << "the change shows";
    }
}

TEST_F(MessageReadModel, PlainColumnsParseLeniently) {
    // Broken JSON becomes a value that says so rather than an error, so one bad column does not
    // fail the whole read.
    EXPECT_EQ(parse_ombrel_projection_json_text("{nope"),
              (nlohmann::json{{"decodeError", "continuity projection JSON was invalid"}}));
    // Items that are not strings are dropped one by one, while a value that is not an array gives
    // an empty list.
    EXPECT_EQ(parse_ombrel_string_list_json(R"(["a",3,"b"])"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse_ombrel_string_list_json(R"({"a":1})"), std::vector<std::string>{});

    // A message with nothing sealed on an unmigrated store keeps its plain columns.
    ASSERT_TRUE(db().execute("ALTER TABLE ombrel_continuity_crypto_migration_state RENAME TO migration_state_aside"));
    // The rows go in with m.2 first and share sequence 1 and time 't', so neither insertion order
    // nor those columns can put m.1 in front; that leaves the id. The sealed column is not set,
    // which is accepted while the state table is aside.
    ASSERT_TRUE(db().execute(
        "INSERT INTO ombrel_continuity_messages (owner_account_ref, message_id, conversation_id, text, "
        "attachment_ids_json, stream_sequence, occurred_at, metadata_json, revision, updated_at) VALUES "
        "('account.42', 'm.2', 'conversation.one', 'plain', '[\"a\",3,\"b\"]', 1, 't', 'bad', 1, 't'), "
        "('account.42', 'm.1', 'conversation.one', NULL, '[]', 1, 't', '{}', 1, 't')"));
    const auto messages = read_ombrel_conversation_messages_for_testing(db(), data_keys_, "account.42",
                                                                        "conversation.one");
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0]["messageId"], "m.1") << "equal sequence and time: by message id";
    EXPECT_EQ((*messages)[1]["text"], "plain");
    EXPECT_EQ((*messages)[1]["attachmentIds"], nlohmann::ordered_json::parse(R"(["a","b"])"));
    // The text 'bad' in metadata_json is not JSON, so the marker object takes its place and the
    // rest of the message is still read.
    EXPECT_EQ((*messages)[1]["metadata"], nlohmann::ordered_json::parse(R"({"decodeError":"continuity projection JSON was invalid"})"));
    EXPECT_EQ((*messages)[1]["provenance"], nullptr);
    ASSERT_TRUE(db().execute("ALTER TABLE migration_state_aside RENAME TO ombrel_continuity_crypto_migration_state"));
    // The same two rows now fail the whole read, because a migrated store must hold them sealed.
    // This reader returns an error where the conversation summary leaves out the value and counts
    // it.
    EXPECT_EQ(read_ombrel_conversation_messages_for_testing(db(), data_keys_, "account.42", "conversation.one").error(),
              "continuity_crypto.verification_failed: protected storage verification failed; protected data remains "
              "locked and no secret values are included");
    // A table name the reader does not know gives an empty list, not an error.
    EXPECT_EQ(read_ombrel_conversation_cards(db(), data_keys_, "account.42", "unknown_table", "conversation.one")
                  .value()
                  .size(),
              0u);
}

}  // namespace
}  // namespace orvel::testing
