// The domain read models the gate hands winning events to: cards, receipts,
// attachments, contacts, conversations with participants, messages, projects.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "continuity_projection_fixture.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/projection/continuity_project_projection.h"
#include "ombrel/projection/conversation_message_projection.h"

namespace orvel::testing {
namespace {

// The card, receipt and conversation tests run all their cases on one database, so each case first
// clears the tables it is about to read.
class ProjectionDomains : public ContinuityProjectionWorkspace {
protected:
    // Three manifests that differ in just what the attachment rule looks at: complete and
    // account.42's, pending and account.42's, complete but account.7's. An ASSERT inside a helper
    // leaves the helper alone, so a failed insert marks the test as failed while its caller goes
    // on.
    void add_blob_manifests() {
        // The workspace already holds the artifact store's manifest table.
        ASSERT_TRUE(db().execute(
            "INSERT INTO artifact_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_size, "
            "chunk_count, manifest_json, status, created_at, updated_at) VALUES "
            "('account.42', 'blob.done', 's', 1, 1, 1, '{}', 'complete', 'c', 'u'), "
            "('account.42', 'blob.pending', 's', 1, 1, 1, '{}', 'pending', 'c', 'u'), "
            "('account.7', 'blob.other', 's', 1, 1, 1, '{}', 'complete', 'c', 'u')"));
    }
};

// The card kind picks the table and is matched by case: "tool" writes a tool card, "Tool" writes
// to none of the three tables, yet the event itself succeeds. A field that is absent or of the
// wrong type leaves its column NULL rather than failing the event.
TEST_F(ProjectionDomains, CardsByTheirExactKind) {
    struct Case {
        const char* name;
        nlohmann::json data;
        const char* sql;  // one text column of the card row, or a count
        // Compared with what text_at returns, so a count is written as text. The queries turn NULL
        // into the word NULL, because text_at gives the same empty result for a NULL column and
        // for a missing row.
        std::optional<std::string> expected;
    };
    // Progress is kept when it is an integer that fits a signed 64-bit column: 42 is stored, while
    // 42.5, the text "42" and 18446744073709551615, which is above the limit of
    // 9223372036854775807, become NULL. The rich card carries no cardId and is stored under its
    // entity id, card.entity.
    const Case cases[] = {
        {"capital T writes nothing", {{"cardKind", "Tool"}, {"toolName", "t"}},
         "SELECT (SELECT COUNT(*) FROM ombrel_continuity_tool_cards) + (SELECT COUNT(*) FROM "
         "ombrel_continuity_rich_message_blocks) + (SELECT COUNT(*) FROM ombrel_continuity_active_thinking_cards)",
         "0"},
        {"tool card without a tool name", {{"cardKind", "tool"}, {"cardId", "card.t"}, {"toolState", "running"}},
         "SELECT COALESCE(tool_name, 'NULL') || '|' || tool_state || '|' || card_json FROM ombrel_continuity_tool_cards",
         "NULL|running|{}"},
        {"rich block keeps no plain title", {{"cardKind", "rich"}, {"title", "T"}, {"conversationId", "c.1"}},
         "SELECT COALESCE(title, 'NULL') || '|' || conversation_id || '|' || card_id FROM "
         "ombrel_continuity_rich_message_blocks",
         "NULL|c.1|card.entity"},
        {"progress 42", {{"cardKind", "activeThinking"}, {"progress", 42}},
         "SELECT COALESCE(progress, 'NULL') FROM ombrel_continuity_active_thinking_cards", "42"},
        {"progress 42.5", {{"cardKind", "activeThinking"}, {"progress", 42.5}},
         "SELECT COALESCE(progress, 'NULL') FROM ombrel_continuity_active_thinking_cards", "NULL"},
        {"progress as text", {{"cardKind", "activeThinking"}, {"progress", "42"}},
         "SELECT COALESCE(progress, 'NULL') FROM ombrel_continuity_active_thinking_cards", "NULL"},
        {"progress beyond i64", {{"cardKind", "activeThinking"}, {"progress", 18446744073709551615ull}},
         "SELECT COALESCE(progress, 'NULL') FROM ombrel_continuity_active_thinking_cards", "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sends evt.card at revision 1. If the head of the case before were still
        // there, the event would lose to itself and no card row would be written, so the entity
        // table must be cleared together with the card tables.
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_entities; DELETE FROM ombrel_continuity_tool_cards; "
                                 "DELETE FROM ombrel_continuity_rich_message_blocks; DELETE FROM "
                                 "ombrel_continuity_active_thinking_cards"));
        project_ok(projection_event("evt.card", "card.entity", "cards", "card.upserted", c.data));
        EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_entities"), 1) << "the head changes in every case";
        EXPECT_EQ(text_at(c.sql), c.expected);
    }
}

// A receipt is stored as redacted unless its data holds the JSON value false: an absent value and
// the text "no" both give 1. For contacts, agent.upserted gives the kind agent, while the near
// misses agents.upserted and agent are stored as contact instead of being refused.
TEST_F(ProjectionDomains, ReceiptsAttachmentsAndContacts) {
    add_blob_manifests();
    struct Case {
        const char* name;
        const char* domain;
        const char* event_type;
        nlohmann::json data;
        const char* sql;
        std::optional<std::string> expected;
        // Set for the cases the projection must refuse. A case that leaves it out must succeed.
        std::optional<std::string> error = std::nullopt;
    };
    // A named blob must be complete and belong to the event's own account. A blobId that is not
    // text, such as 5, counts as no blob: the attachment is stored with NULL and needs no
    // manifest. Data written as empty braces is a JSON null, not an empty object, so those two
    // contact rows are made without any data to read.
    const Case cases[] = {
        {"redacted absent", "receipts", "receipt.upserted", {{"status", "ok"}},
         "SELECT redacted || '|' || receipt_id FROM ombrel_continuity_receipt_projection", "1|entity.x"},
        {"redacted as text", "receipts", "receipt.upserted", {{"redacted", "no"}, {"receiptId", "r.1"}},
         "SELECT redacted || '|' || receipt_id FROM ombrel_continuity_receipt_projection", "1|r.1"},
        {"redacted false", "receipts", "receipt.upserted", {{"redacted", false}},
         "SELECT redacted || '|' || COALESCE(summary, 'NULL') FROM ombrel_continuity_receipt_projection", "0|NULL"},
        {"attachment with a pending blob", "attachments", "attachment.upserted", {{"blobId", "blob.pending"}},
         "SELECT COUNT(*) FROM ombrel_continuity_attachments", "0",
         "Continuity attachment cannot be projected until its blob is fully verified"},
        {"attachment with another account's blob", "attachments", "attachment.upserted", {{"blobId", "blob.other"}},
         "SELECT COUNT(*) FROM ombrel_continuity_attachments", "0",
         "Continuity attachment cannot be projected until its blob is fully verified"},
        {"attachment with a complete blob", "attachments", "attachment.upserted",
         {{"blobId", "blob.done"}, {"parentId", "m.1"}, {"mediaType", "image/png"}},
         "SELECT blob_id || '|' || parent_id || '|' || media_type FROM ombrel_continuity_attachments",
         "blob.done|m.1|image/png"},
        {"attachment without a blob", "attachments", "attachment.upserted", {{"blobId", 5}},
         "SELECT COALESCE(blob_id, 'NULL') FROM ombrel_continuity_attachments", "NULL"},
        {"agent.upserted", "contacts.agents", "agent.upserted", {{"agentId", "a.1"}},
         "SELECT kind || '|' || agent_id FROM ombrel_continuity_contacts_agents", "agent|a.1"},
        {"agents.upserted", "contacts.agents", "agents.upserted", {},
         "SELECT kind FROM ombrel_continuity_contacts_agents", "contact"},
        {"agent", "contacts.agents", "agent", {}, "SELECT kind FROM ombrel_continuity_contacts_agents", "contact"},
        {"contact.upserted with a numeric contact id", "contacts.agents", "contact.upserted", {{"contactId", 7}},
         "SELECT kind || '|' || COALESCE(contact_id, 'NULL') || '|' || COALESCE(display_name, 'NULL') FROM "
         "ombrel_continuity_contacts_agents",
         "contact|NULL|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one event id and revision, so a head left behind would make the next
        // case lose. A read-model row left behind could also be the one text_at picks up.
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_entities; DELETE FROM "
                                 "ombrel_continuity_receipt_projection; DELETE FROM ombrel_continuity_attachments; "
                                 "DELETE FROM ombrel_continuity_contacts_agents"));
        // Uses project rather than project_ok, because a refusal is an expected result here and
        // its exact text is compared.
        const auto projected = project(projection_event("evt.x", "entity.x", c.domain, c.event_type, c.data));
        if (c.error) {
            ASSERT_FALSE(projected);
            EXPECT_EQ(projected.error(), *c.error);
        } else {
            ASSERT_TRUE(projected) << projected.error();
        }
        // Checked after a refusal as well: both refused attachments must leave the count at 0.
        EXPECT_EQ(text_at(c.sql), c.expected);
    }
}

// The prefix has to match with its dot: "conversation" and "conversations.created" write no
// conversation and no participants. When the data has both lists, "participants" is the one used,
// and it stays so even when its value is not a list.
TEST_F(ProjectionDomains, ConversationEventTypesAndParticipants) {
    struct Case {
        const char* name;
        const char* event_type;
        nlohmann::json data;
        std::int64_t conversations;
        // In ascending order, as the query below sorts them: agent-7 comes before device-1
        // although the event names device-1 first.
        std::vector<std::string> participants;
    };
    // In the mixed case the plain text is itself the id, the first object gives its agentId, and
    // the object with just a name gets no row. In the next one the inner braces make the JSON
    // object {"a": 1}, not a list, so the result is no participants rather than the "a" of
    // participantIds.
    const Case cases[] = {
        {"no dot", "conversation", {{"participantIds", {"a"}}}, 0, {}},
        {"plural prefix", "conversations.created", {{"participantIds", {"a"}}}, 0, {}},
        {"mixed participants",
         "conversation.upserted",
         {{"participants", {"device-1", {{"agentId", "agent-7"}}, {{"name", "x"}}}}},
         1,
         {"agent-7", "device-1"}},
        {"participants not a list never falls back",
         "conversation.upserted",
         {{"participants", {{"a", 1}}}, {"participantIds", {"a"}}},
         1,
         {}},
        {"participant ids", "conversation.upserted", {{"participantIds", {"a", "b"}}}, 1, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Participants need clearing too, since a conversation event does not remove those it no
        // longer names; "device-1" would otherwise show up in the cases after it.
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_entities; DELETE FROM "
                                 "ombrel_continuity_conversations; DELETE FROM "
                                 "ombrel_continuity_conversation_participants"));
        project_ok(projection_event("evt.c", "conversation.one", "conversations.messages", c.event_type, c.data));
        EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_conversations"), c.conversations);
        const auto ids = db().query_all(
            "SELECT participant_id FROM ombrel_continuity_conversation_participants ORDER BY participant_id",
            [](const db::Statement& row) { return row.column_text(0); });
        EXPECT_EQ(ids.value(), c.participants);
    }
    // Each participant document opens only under its own "<conversation>:<participant>" record.
    const auto sealed = text_at(
        "SELECT protected_json FROM ombrel_continuity_conversation_participants WHERE participant_id = 'b'");
    // Reads what the last case left in the table, so the case that ends the list must keep
    // participants a and b.
    ASSERT_TRUE(sealed);
    // Opening needs the same binding the document was sealed under. The two attempts below share
    // account, domain, revision and field, so the second one can fail on the record id alone.
    ProtectedFieldBinding binding{.account_ref = "account.42", .record_id = "conversation.one:b",
                                  .domain = "projection.participant", .revision = 1, .field = "data"};
    // A participant given as plain text is sealed as a JSON string, so it opens as the string "b"
    // and not as an object.
    EXPECT_EQ(open_protected_continuity_json(data_keys_, db(), binding, *sealed).value(), nlohmann::json("b"));
    binding.record_id = "conversation.one:a";
    EXPECT_FALSE(open_protected_continuity_json(data_keys_, db(), binding, *sealed));
}

// Each result pairs an id with the entry's own JSON text, which is why "d" comes back with its
// quotes. Entries without a usable id, here the object with just a name and the number 7, are
// dropped without an error, leaving three of five.
TEST_F(ProjectionDomains, ParticipantEntriesTakeTheFirstNamedId) {
    const auto entries = collect_participant_entries(nlohmann::json::parse(
        R"(["d", {"contactId": "c", "deviceId": "dev"}, {"participantId": 5, "agentId": "ag"}, {"name": "n"}, 7])"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"d", "\"d\""}));
    // The deviceId is taken although the entry also has a contactId, which stands first in the
    // text. In the next entry participantId is the number 5, so it is passed over and agentId is
    // used.
    EXPECT_EQ(entries[1].first, "dev");
    EXPECT_EQ(entries[2].first, "ag");
}

// Participants missing from a later event are neither deleted nor marked. They keep the tombstone
// and revision of the last event that named them.
TEST_F(ProjectionDomains, TombstonedConversationMarksItsParticipantsAndKeepsDroppedOnes) {
    project_ok(projection_event("evt.1", "conversation.one", "conversations.messages", "conversation.upserted",
                                {{"participantIds", {"a", "b"}}}));
    auto later = projection_event("evt.2", "conversation.one", "conversations.messages", "conversation.upserted",
                                  {{"participantIds", {"a"}}});
    // Revision 2 makes it visible which event last touched a row, which the tombstone alone would
    // not show for later changes.
    later.revision = 2;
    later.tombstone = true;
    project_ok(later);
    EXPECT_EQ(text_at("SELECT tombstone FROM ombrel_continuity_conversations"), "1");
    // Each item is id, tombstone and revision run together: "a12" is participant a, tombstone 1,
    // revision 2, and "b01" is participant b, still live at revision 1. The inner query sorts the
    // rows so that the joined text has a fixed order.
    EXPECT_EQ(text_at("SELECT group_concat(participant_id || tombstone || revision, ',') FROM (SELECT * FROM "
                      "ombrel_continuity_conversation_participants ORDER BY participant_id)"),
              "a12,b01");
}

// The plain columns must not give away the content: text reads NULL, the attachment ids [] and the
// metadata {}, although the event carries all three. Role, sender device and stream position stay
// readable.
TEST_F(ProjectionDomains, MessageRowKeepsItsTextSealed) {
    // There is no conversationId here, so the row's conversation falls back to the entity id,
    // message.one. The format is a number instead of text and is stored as NULL.
    auto event = projection_event("evt.m", "message.one", "conversations.messages", "message.created",
                                  {{"text", "hello"}, {"role", "user"}, {"format", 3}, {"senderDeviceId", "dev"},
                                   {"attachmentIds", {"a"}}, {"metadata", {{"k", 1}}}});
    // Differs from the 1 that projection_event sets, so the 9 in the row can come from this event
    // alone.
    event.stream_sequence = 9;
    project_ok(event);
    EXPECT_EQ(text_at("SELECT conversation_id || '|' || COALESCE(text, 'NULL') || '|' || attachment_ids_json || '|' "
                      "|| metadata_json || '|' || role || '|' || COALESCE(format, 'NULL') || '|' || sender_device_id "
                      "|| '|' || stream_sequence || '|' || source_entity_id FROM ombrel_continuity_messages"),
              "message.one|NULL|[]|{}|user|NULL|dev|9|message.one");
}

// The steps after the refusals build on one row, p-1, and depend on their order: claimed at
// revision 5, left alone by revision 3, then tombstoned by revision 6.
TEST_F(ProjectionDomains, ProjectEvents) {
    const auto project_event = [](std::string entity, nlohmann::json data, std::int64_t revision = 1) {
        auto event = projection_event("evt." + entity + std::to_string(revision), entity, "projects",
                                      "project.upserted", std::move(data));
        event.revision = revision;
        return event;
    };
    // The projects bridge calls the projection itself, without the gate's head.
    const auto apply_ok = [this](const ContinuityEventEnvelope& event) {
        // ASSERT returns from the lambda and not from the test, so the steps after a failure still
        // run.
        const auto applied = apply_continuity_project_event(db(), event);
        ASSERT_TRUE(applied) << applied.error();
    };
    // The spaces around the id are deliberate input: " p-1 " has to be accepted for the entity
    // p-1.
    const nlohmann::json good = {{"projectId", " p-1 "}, {"title", "One"}, {"status", "active"}};
    struct Case {
        const char* name;
        ContinuityEventEnvelope event;
        std::string error;
    };
    auto other_entity = project_event("p-1", good);
    // projection_event puts one id in both the envelope and the payload, so the mismatch has to be
    // made by hand.
    other_entity.payload.entity_id = "p-2";
    const Case refusals[] = {
        {"blank title", project_event("p-1", {{"projectId", "p-1"}, {"title", "   "}, {"status", "a"}}),
         "continuity project requires payload.data.title"},
        {"payload entity differs", other_entity, "continuity project payload entityId does not match the envelope"},
        {"data not an object", project_event("p-1", nlohmann::json::array()),
         "continuity project payload data must be an object"},
        {"project id differs before the title is read", project_event("p-1", {{"projectId", "p-2"}}),
         "continuity project projectId does not match the envelope"},
        {"no status", project_event("p-1", {{"projectId", "p-1"}, {"title", "t"}}),
         "continuity project requires payload.data.status"},
    };
    // Each refusal is matched by its exact text, which also fixes the order of the checks: the
    // event with projectId p-2 has no title either, yet the error is about the id.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const auto projected = apply_continuity_project_event(db(), c.event);
        ASSERT_FALSE(projected);
        EXPECT_EQ(projected.error(), c.error);
    }
    // None of the refused events may have created the project.
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = 'p-1'"), 0);

    // A project without owner is claimed, its kind and paths untouched.
    ASSERT_TRUE(db().execute("INSERT INTO projects (id, name, kind, url, status, owner_account_ref, revision, "
                             "updated_at) VALUES ('p-1', 'Old', 'repository', 'https://x', 'idle', NULL, 1, 'then')"));
    // A summary that is not text does not fail the event; goal_md is read back as NULL below.
    auto with_summary = good;
    with_summary["summary"] = 12;
    apply_ok(project_event("p-1", with_summary, 5));
    // The row began as "Old" with no owner at revision 1. Name, owner, revision and source device
    // now come from the event, while repository and the url, which the event does not carry, are
    // kept.
    EXPECT_EQ(text_at("SELECT name || '|' || kind || '|' || url || '|' || owner_account_ref || '|' || revision || "
                      "'|' || COALESCE(goal_md, 'NULL') || '|' || source_device_id FROM projects WHERE id = 'p-1'"),
              "One|repository|https://x|account.42|5|NULL|device.phone");
    // An older revision of the same account changes nothing and succeeds.
    auto older = good;
    // Revision 3 is below the stored 5, so this title must never reach the row, though the call
    // reports success.
    older["title"] = "Older";
    apply_ok(project_event("p-1", older, 3));
    EXPECT_EQ(text_at("SELECT name FROM projects WHERE id = 'p-1'"), "One");
    auto tombstone = project_event("p-1", good, 6);
    tombstone.tombstone = true;
    apply_ok(tombstone);
    EXPECT_EQ(text_at("SELECT tombstone FROM projects WHERE id = 'p-1'"), "1");

    ASSERT_TRUE(db().execute("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, updated_at) "
                             "VALUES ('p-9', 'Theirs', 'project', 'a', 'account.7', 1, 'then')"));
    // Revision 9 is well above the stored 1, so the refusal can come from the owner alone and not
    // from the event being old.
    const auto taken = apply_continuity_project_event(db(), project_event("p-9", {{"projectId", "p-9"}, {"title", "t"}, {"status", "s"}}, 9));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "project_account_authority_denied: project id belongs to another account");
    EXPECT_EQ(text_at("SELECT name FROM projects WHERE id = 'p-9'"), "Theirs");
}

// Binary mode gives the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Searches the raw database files for marker texts sent in fields that should be stored sealed.
// The query tests above look at single columns; this one covers whatever else was written, such as
// indexes or the heads' payloads.
TEST_F(ProjectionDomains, NoCanaryReachesTheDatabaseFiles) {
    // No blobId is given, so this attachment needs no manifest and is accepted without
    // add_blob_manifests.
    project_ok(projection_event("evt.a", "attachment.one", "attachments", "attachment.upserted",
                                {{"title", "TITLE-CANARY-7731"}, {"fileName", "TITLE-CANARY-7731.png"}}));
    project_ok(projection_event("evt.c", "card.one", "cards", "card.upserted",
                                {{"cardKind", "rich"}, {"title", "CARD-CANARY-7731"}, {"body", "CARD-CANARY-7731"}}));
    const auto system = workspace_.root() / "system";
    // The first pass reads the files as the writes left them, when new pages may still be in the
    // WAL. The checkpoint at its end copies them into orvel.db, and the second pass searches both
    // files again.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto* name : {"orvel.db", "orvel.db-wal"}) {
            const auto bytes = file_bytes(system / name);
            EXPECT_EQ(bytes.find("TITLE-CANARY-7731"), std::string::npos) << name;
            EXPECT_EQ(bytes.find("CARD-CANARY-7731"), std::string::npos) << name;
        }
        ASSERT_TRUE(db().execute("PRAGMA wal_checkpoint(FULL)"));
    }
}

}  // namespace
}  // namespace orvel::testing
