/*
 * Checks the helpers that order records for display and fill in a byte total, and the readers of
 * stored rows when there is nothing or something odd to read. The first two tests pass JSON values
 * straight in. The last one uses the fixture's database, first with nothing stored, then with rows
 * saved through the normal calls and altered by SQL.
 */
#include "ombrel/ledger/continuity_record_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "continuity_ledger_fixture.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {
namespace {

using json = nlohmann::json;

// The sort key is the lower-cased displayName, or the entityId when that name isn't text: 7 gives
// way to Alp, whose key alp comes just before alpha. The record with entityId 5 has no text in
// either member.
TEST(ContinuityStorage, DisplayOrderLowerCasesNamesAndBreaksTiesByEntityId) {
    std::vector<json> records{{{"displayName", "beta"}, {"entityId", "3"}},
                              {{"displayName", "Alpha"}, {"entityId", "2"}},
                              {{"displayName", "alpha"}, {"entityId", "1"}},
                              {{"displayName", 7}, {"entityId", "Alp"}},
                              {{"entityId", 5}}};
    std::ranges::sort(records, continuity_record_display_order);
    std::vector<std::string> order;
    for (const auto& r : records) order.push_back(r.value("displayName", json()).dump() + "/" + r["entityId"].dump());
    // No key at all sorts first; a shorter prefix before the longer key.
    EXPECT_EQ(order, (std::vector<std::string>{"null/5", "7/\"Alp\"", "\"alpha\"/\"1\"", "\"Alpha\"/\"2\"",
                                               "\"beta\"/\"3\""}));
    // std::ranges::sort needs a strict order, so a record must not come before itself.
    EXPECT_FALSE(continuity_record_display_order(records[2], records[2]));

    // The sort keeps equal records as they came.
    records = {json{{"entityId", "e2"}, {"displayName", "Bob"}}, json{{"entityId", "E1"}},
               json{{"entityId", "e1"}, {"displayName", "bob"}}, json{{"entityId", "e0"}, {"displayName", "alice"}},
               json{{"entityId", "e0"}, {"displayName", "Alice"}}};
    // The two e0 records share name key and id, so their input order stays. E1 has no name and
    // sorts by its id, after bob.
    sort_json_records_by_display_name(records);
    EXPECT_EQ(json(records).dump(),
              R"([{"displayName":"alice","entityId":"e0"},{"displayName":"Alice","entityId":"e0"},{"displayName":"bob","entityId":"e1"},{"displayName":"Bob","entityId":"e2"},{"entityId":"E1"}])");
}

TEST(ContinuityStorage, TotalBytesIsTheFallbackOfAByteLength) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> found;
        json manifest;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"found kept", 7, {{"totalBytes", 4096}}, 7},
        {"integer", std::nullopt, {{"totalBytes", 4096}}, 4096},
        {"negative", std::nullopt, {{"totalBytes", -1}}, -1},
        {"float", std::nullopt, {{"totalBytes", 4096.0}}, std::nullopt},
        {"text", std::nullopt, {{"totalBytes", "4096"}}, std::nullopt},
        {"past i64", std::nullopt, json::parse(R"({"totalBytes":9223372036854775808})"), std::nullopt},
        {"largest i64", std::nullopt, json::parse(R"({"totalBytes":9223372036854775807})"),
         std::numeric_limits<std::int64_t>::max()},
        {"absent", std::nullopt, json::object(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_continuity_total_bytes_fallback(c.found, c.manifest), c.expected) << c.name;
}

using ContinuityStorageRows = testing::ContinuityLedgerWorkspace;

TEST_F(ContinuityStorageRows, EmptyResultsAndLenientColumns) {
    // Nothing stored: sequence 0, no hash, the default state.
    EXPECT_EQ(read_last_continuity_stream_sequence(db(), "stream.alpha").value(), 0);
    EXPECT_EQ(read_continuity_event_content_hash(db(), "evt.none").value(), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 0);
    EXPECT_EQ(read_ombrel_sync_state(db()).value().contract_id, default_ombrel_sync_state().contract_id);

    auto state = default_ombrel_sync_state();
    // The row has to exist first: an UPDATE on the empty table would succeed and change nothing.
    ASSERT_TRUE(save_ombrel_sync_state(db(), state));
    ASSERT_TRUE(db().execute("UPDATE ombrel_sync_state SET enabled = 2"));
    // 2 reads as false, so the column isn't taken as true for every nonzero number.
    EXPECT_FALSE(read_ombrel_sync_state(db()).value().enabled);
    ASSERT_TRUE(db().execute("UPDATE ombrel_sync_state SET enabled = 1"));
    EXPECT_TRUE(read_ombrel_sync_state(db()).value().enabled);

    OmbrelOrvelNodeMemory summary;
    summary.summary_md = "s";
    summary.updated_at = "2026-03-01T08:00:00Z";
    ASSERT_TRUE(upsert_ombrel_orvel_node_summary(db(), summary));
    ASSERT_TRUE(db().execute("UPDATE ombrel_orvel_node_summary SET detailed_json = 'not json'"));
    // Stored text that isn't JSON yields an empty object and not a failed read.
    EXPECT_EQ(read_ombrel_orvel_node_memory(db()).value().detailed, nlohmann::json::object());
}

}  // namespace
}  // namespace orvel
