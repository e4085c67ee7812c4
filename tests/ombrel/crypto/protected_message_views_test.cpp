/*
 * Seals small JSON objects, hands them to the message and card readers beside plain column values,
 * and checks which of the two the caller gets back. The fixture seals under one fixed account and
 * device, so a test varies the record, domain and revision, and a row opens only when it is read
 * under the same ones. Rows with no sealed value depend on the database instead: they pass until
 * the migration state table exists and are refused afterwards.
 */
#include "ombrel/crypto/protected_message_views.h"

#include <gtest/gtest.h>

#include "continuity_crypto_fixture.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {
namespace {

using testing::ContinuityCryptoTest;

class ProtectedMessageViews : public ContinuityCryptoTest {
protected:
    std::string seal(std::string record_id, std::string domain, std::int64_t revision, const nlohmann::json& value) {
        // The record id and revision given here must equal those of the row that carries the
        // result, and the account must equal the one passed to the reader.
        ProtectedFieldBinding binding{.account_ref = "account.7", .scope = "continuity",
                                      .record_id = std::move(record_id), .domain = std::move(domain),
                                      .revision = revision, .device_id = "device.phone", .field = "data"};
        return seal_protected_continuity_json(keys_, connection_, binding, value).value();
    }
    // The table stays empty: its presence alone changes the readers' answer. A failed assertion
    // here ends only this helper, not the calling test.
    void begin_migration() {
        ASSERT_TRUE(connection_.execute("CREATE TABLE ombrel_continuity_crypto_migration_state (id TEXT)"));
    }
};

TEST_F(ProtectedMessageViews, MessagesShowTheirSealedObjectOnly) {
    const std::vector<ContinuityMessageRow> rows{
        {{{"messageId", "message.1"}, {"text", "plain text"}, {"attachmentIds", {"plain.attachment"}},
          {"metadata", {{"plain", true}}}, {"role", "user"}},
         "message.1", 2,
         seal("message.1", "projection.message", 2, {{"attachmentIds", {"a", 1, "b"}}, {"note", "n"}})},
        {{{"messageId", "message.2"}, {"text", nullptr}},
         "message.2", 1,
         seal("message.2", "projection.message", 1, {{"text", "sealed text"}, {"attachmentIds", "a"}})},
    };
    auto opened = open_protected_message_rows(connection_, keys_, "account.7", rows);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->size(), 2u);
    const auto& first = (*opened)[0].message;
    // The sealed object has no text, so the member becomes null and the row's "plain text" does
    // not show through.
    EXPECT_TRUE(first.at("text").is_null());
    // Sealed as ["a", 1, "b"]: the number is dropped and the strings keep their order.
    EXPECT_EQ(first.at("attachmentIds"), (nlohmann::ordered_json{"a", "b"}));
    // A sealed member with no place of its own in the message lands in metadata, which replaces
    // the row's plain metadata whole.
    EXPECT_EQ(first.at("metadata").at("note"), "n");
    EXPECT_FALSE(first.at("metadata").contains("plain"));
    EXPECT_EQ(first.at("role"), "user");
    // The wire order of the members stays the reader's.
    EXPECT_EQ(first.begin().key(), "messageId");
    EXPECT_EQ((*opened)[1].message.at("text"), "sealed text");
    // Sealed as the bare string "a", which is not an array and so yields no ids.
    EXPECT_TRUE((*opened)[1].message.at("attachmentIds").empty());

    // Another account, or another revision, opens nothing.
    auto foreign = open_protected_message_rows(connection_, keys_, "account.8", rows);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), kContinuityAuthenticationFailed);
    auto moved = rows;
    // The second value was sealed at revision 1. The first row still matches, yet the whole call
    // fails.
    moved[1].revision = 3;
    EXPECT_FALSE(open_protected_message_rows(connection_, keys_, "account.7", moved));
}

TEST_F(ProtectedMessageViews, UnsealedRowsShowOnlyBeforeTheMigrationBegins) {
    const std::vector<ContinuityMessageRow> rows{
        {{{"text", "plain"}, {"attachmentIds", {"x"}}}, "message.1", 1, std::nullopt}};
    auto plain = open_protected_message_rows(connection_, keys_, "account.7", rows);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0].message, rows[0].message);
    const std::vector<ContinuityCardRow> cards{{"card.1", {{"kind", "tool"}}, 1, std::nullopt}};
    EXPECT_TRUE(open_protected_card_values(connection_, keys_, "account.7", "ombrel_continuity_tool_cards", cards));

    begin_migration();
    // The same rows passed above; only the new table differs.
    auto refused = open_protected_message_rows(connection_, keys_, "account.7", rows);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityVerificationFailed);
    auto refused_cards =
        open_protected_card_values(connection_, keys_, "account.7", "ombrel_continuity_tool_cards", cards);
    ASSERT_FALSE(refused_cards);
    EXPECT_EQ(refused_cards.error(), kContinuityVerificationFailed);
}

TEST_F(ProtectedMessageViews, CardsFoldTheirSealedObject) {
    const auto rich = seal("card.1", "projection.card", 1, {{"body", "b"}, {"extra", 1}});
    const auto tool = seal("card.2", "projection.card", 1, {{"tool", "x"}});
    auto blocks = open_protected_card_values(connection_, keys_, "account.7", "ombrel_continuity_rich_message_blocks",
                                             {{"card.1", {{"title", "plain"}, {"block", "old"}}, 1, rich}});
    ASSERT_TRUE(blocks) << blocks.error();
    // The title has no sealed counterpart and turns null, body is lifted out of the sealed object,
    // and block becomes that whole object, extra included.
    EXPECT_EQ((*blocks)[0], (nlohmann::json{{"title", nullptr},
                                            {"body", "b"},
                                            {"block", {{"body", "b"}, {"extra", 1}}}}));
    auto tools = open_protected_card_values(connection_, keys_, "account.7", "ombrel_continuity_tool_cards",
                                            {{"card.2", {{"card", "old"}, {"id", "card.2"}}, 1, tool},
                                             {"card.2", "not an object", 1, tool}});
    ASSERT_TRUE(tools) << tools.error();
    // For this table the whole sealed object replaces card, while id stays as the row had it.
    EXPECT_EQ((*tools)[0], (nlohmann::json{{"card", {{"tool", "x"}}}, {"id", "card.2"}}));
    // A row value that is not an object has no members to fill and comes back unchanged, even with
    // a sealed value beside it.
    EXPECT_EQ((*tools)[1], "not an object");
}

TEST(ProtectedMessageViewHelpers, CollectStrings) {
    // Only strings directly in the array count; numbers, null and nested containers are skipped
    // without an error.
    EXPECT_EQ(collect_json_strings(nlohmann::json::parse(R"(["a",1,null,"b",[],{}])")),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(collect_json_strings(nlohmann::json("a")).empty());
}

}  // namespace
}  // namespace orvel
