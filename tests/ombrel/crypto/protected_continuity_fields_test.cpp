/*
 * Checks the layer that opens and seals continuity fields as text or as JSON, and two helpers that
 * fill in a JSON member and a row's origin. Fields are sealed through one call and opened through
 * another with the same binding, keys and connection, so a rule kept on one side shows on the
 * other. Whether plain text is let through depends on the state of the database and not on the
 * call.
 */
#include "ombrel/crypto/protected_continuity_field.h"

#include <gtest/gtest.h>

#include "continuity_crypto_fixture.h"

namespace orvel {
namespace {

using testing::ContinuityCryptoTest;
using testing::ledger_payload_binding;
using testing::without_account;

using ProtectedContinuityFields = ContinuityCryptoTest;

TEST_F(ProtectedContinuityFields, PlainTextPassesOnlyUntilTheMigrationBegins) {
    const auto binding = ledger_payload_binding();
    // The last value has the first word of a sealed prefix but no version after it, so it still
    // counts as plain text.
    for (std::string_view plain : {"{\"a\":1}", "", "orvel-field"})
        EXPECT_EQ(open_protected_continuity_field(keys_, connection_, binding, plain).value_or("?"), plain);

    // The table has no rows: that it exists is enough to end the passing of plain text.
    ASSERT_TRUE(connection_.execute("CREATE TABLE ombrel_continuity_crypto_migration_state (id TEXT)"));
    for (std::string_view plain : {"{\"a\":1}", "", "orvel-field"}) {
        auto refused = open_protected_continuity_field(keys_, connection_, binding, plain);
        ASSERT_FALSE(refused) << plain;
        EXPECT_EQ(refused.error(), kContinuityVerificationFailed) << plain;
    }
    // Sealed values still open.
    auto sealed = seal_protected_continuity_json(keys_, connection_, binding, nlohmann::json{{"a", 1}});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_protected_continuity_json(keys_, connection_, binding, *sealed).value_or(nullptr),
              (nlohmann::json{{"a", 1}}));
}

TEST_F(ProtectedContinuityFields, OpensOnlyAccountBoundUtf8) {
    const auto binding = ledger_payload_binding();
    auto legacy = seal_legacy_field_at_rest(connection_, keys_, without_account(binding), "{}");
    ASSERT_TRUE(legacy);
    // Sealing takes any bytes, and the check for UTF-8 comes on opening. The refusal has the same
    // error as a value sealed without an account, so a caller can't tell the two apart.
    auto not_utf8 = seal_field_at_rest(connection_, keys_, binding, "\xFF\xFE");
    ASSERT_TRUE(not_utf8);
    for (const auto& text : {*legacy, *not_utf8}) {
        auto refused = open_protected_continuity_field(keys_, connection_, binding, text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kContinuityAuthenticationFailed);
    }

    auto words = seal_field_at_rest(connection_, keys_, binding, "not json");
    ASSERT_TRUE(words);
    EXPECT_EQ(open_protected_continuity_field(keys_, connection_, binding, *words).value_or(""), "not json");
    auto as_json = open_protected_continuity_json(keys_, connection_, binding, *words);
    ASSERT_FALSE(as_json);
    EXPECT_EQ(as_json.error(), kContinuityAuthenticationFailed);
}

TEST_F(ProtectedContinuityFields, SealsCompactJsonSortedByName) {
    const auto binding = ledger_payload_binding();
    auto sealed = seal_protected_continuity_json(keys_, connection_, binding,
                                                 nlohmann::json::parse(R"({ "b": 1, "a": [2, {"d":null,"c":"x"}] })"));
    ASSERT_TRUE(sealed) << sealed.error();
    // Opened one layer lower, to see the exact text that was sealed: names are sorted inside
    // nested objects too, while the array keeps its order.
    EXPECT_EQ(open_field_at_rest(connection_, keys_, binding, *sealed).value_or(""),
              R"({"a":[2,{"c":"x","d":null}],"b":1})");
    auto refused = seal_protected_continuity_json(keys_, connection_, without_account(binding), nlohmann::json{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityAuthenticationFailed);
}

TEST(InsertJsonMemberIfMissing, FillsOnlyAbsentOrNullMembers) {
    struct Case {
        const char* name;
        nlohmann::json object;
        // No value means the object is left alone, so even a null member stays null.
        std::optional<nlohmann::json> value;
        nlohmann::json expected;
    };
    const Case cases[] = {
        {"null replaced", {{"m", nullptr}}, "v", {{"m", "v"}}},
        {"zero kept", {{"m", 0}}, "v", {{"m", 0}}},
        {"empty text kept", {{"m", ""}}, "v", {{"m", ""}}},
        {"false kept", {{"m", false}}, "v", {{"m", false}}},
        {"missing added", {{"n", 1}}, "v", {{"m", "v"}, {"n", 1}}},
        {"no value", {{"n", 1}}, std::nullopt, {{"n", 1}}},
        {"no value over null", {{"m", nullptr}}, std::nullopt, {{"m", nullptr}}},
    };
    // Each case is copied, because the call changes the object in place.
    for (auto c : cases) {
        insert_json_member_if_missing(c.object, "m", c.value);
        EXPECT_EQ(c.object, c.expected) << c.name;
    }
}

TEST_F(ProtectedContinuityFields, RestoresTheOriginOfAnUnchangedRowOnly) {
    // The first row matches the call below in full. The other three each differ in one thing:
    // revision 3 for 2, the second of January for the first, and message.2 for message.1. A
    // condition left out of the update would therefore mark a second row.
    ASSERT_TRUE(connection_.execute(
        "CREATE TABLE ombrel_continuity_messages (message_id TEXT, revision INTEGER NOT NULL, updated_at TEXT, "
        "source_entity_id TEXT, origin_device_id TEXT);"
        "INSERT INTO ombrel_continuity_messages VALUES ('message.1', 2, '2026-01-01T00:00:00Z', NULL, NULL);"
        "INSERT INTO ombrel_continuity_messages VALUES ('message.1', 3, '2026-01-01T00:00:00Z', NULL, NULL);"
        "INSERT INTO ombrel_continuity_messages VALUES ('message.1', 2, '2026-01-02T00:00:00Z', NULL, NULL);"
        "INSERT INTO ombrel_continuity_messages VALUES ('message.2', 2, '2026-01-01T00:00:00Z', NULL, NULL);"));
    ASSERT_TRUE(restore_projection_origin(connection_, ContinuityProjectionTable::messages, "message.1",
                                          "entity.message.1", "device.phone", 2, "2026-01-01T00:00:00Z"));
    // Looks for rows by their new origin, so the list shows every row the update touched, and must
    // hold just the one.
    auto restored = connection_.query_all(
        "SELECT message_id || '/' || revision || '/' || updated_at FROM ombrel_continuity_messages "
        "WHERE source_entity_id = 'entity.message.1' AND origin_device_id = 'device.phone'",
        [](const db::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, std::vector<std::string>{"message.1/2/2026-01-01T00:00:00Z"});

    // A table that is missing is a storage failure, with no cause shown.
    auto missing = restore_projection_origin(connection_, ContinuityProjectionTable::attachments, "a", "e", "d", 1, "t");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kContinuityStorageUnavailable);
}

}  // namespace
}  // namespace orvel
