/*
 * Covers how loose phone records become node memory rows, and how those rows are stored and read
 * back. The first two tests need no database: they give records with missing, blank or secret
 * values to the normalisers and check the ids, defaults and redaction that come out. The store
 * tests then use the workspace database to pin ordering, read limits, replacement of the summary
 * and the refusal of a repeated receipt id.
 */
#include "ombrel/ledger/orvel_node_memory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "continuity_ledger_fixture.h"
#include "core/text.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {
namespace {

constexpr std::string_view kImportTime = "2026-03-01T08:00:00Z";

TEST(OmbrelSyncRows, NodeRecordsAreNormalised) {
    struct NodeCase {
        OmbrelOrvelNodeNodeInput input;
        std::string_view id, label, kind;
    };
    // A blank id counts as missing, and the id is then built from the slug of the label. Runs of
    // other characters become one hyphen and those at the ends are dropped: "--a__b--" gives
    // "a-b". Letters outside ASCII count as separators, so the fourth letter-like input keeps only
    // "n", "code" and "2". A given id such as "n.1" is trimmed but not slugged, and so keeps its
    // dot.
    const NodeCase nodes[] = {
        {{std::nullopt, "Hello World"}, "node-hello-world", "Hello World", "memory"},
        {{"  ", " --a__b-- ", " "}, "node-a-b", "--a__b--", "memory"},
        {{std::nullopt, "\u00dcn\u00efcode 2"}, "node-n-code-2", "\u00dcn\u00efcode 2", "memory"},
        {{" n.1 ", "!!!", " person "}, "n.1", "!!!", "person"},
    };
    for (const auto& c : nodes) {
        const auto node = normalize_orvel_node_graph_node(c.input, kImportTime);
        EXPECT_EQ(node, (OmbrelOrvelNodeNode{std::string(c.id), std::string(c.label), std::string(c.kind),
                                            nlohmann::json::object(), std::string(kImportTime)}))
            << c.input.label;
    }

    struct EdgeCase {
        OmbrelOrvelNodeEdgeInput input;
        std::string_view id, relation;
    };
    // Without an id, the edge id joins the slugs of source, relation and target in that order. "
    // Owns It " shows the two forms: trimmed in the relation field and "owns-it" inside the id.
    const EdgeCase edges[] = {
        {{std::nullopt, "Team Lead", "repo"}, "edge-team-lead-related-repo", "related"},
        {{std::nullopt, " Team Lead ", "repo", " Owns It "}, "edge-team-lead-owns-it-repo", "Owns It"},
        {{" e.1 ", "a", "b", "  "}, "e.1", "related"},
    };
    for (const auto& c : edges) {
        const auto edge = normalize_orvel_node_edge(c.input, kImportTime);
        EXPECT_EQ(edge.id, c.id);
        EXPECT_EQ(edge.relation, c.relation);
        EXPECT_EQ(edge.source_id, trim_unicode_whitespace(c.input.source_id));
        EXPECT_EQ(edge.updated_at, kImportTime);
    }

    // Normalised twice below to show that a blank event id is replaced by a generated one, not by
    // something derived from the content. Importing such an event again would therefore give it
    // another id.
    const OmbrelOrvelNodeEventInput blank{"   ", std::nullopt, std::nullopt, std::nullopt,
                                          "line\nBearer abc\nend", nlohmann::json{{"apiKey", "k"}, {"n", 1}}};
    const auto first = normalize_orvel_node_event(blank, kImportTime);
    const auto second = normalize_orvel_node_event(blank, kImportTime);
    EXPECT_TRUE(first.id.starts_with("ombrel-event-"));
    // Thirteen characters of "ombrel-event-" and a generated part of 36.
    EXPECT_EQ(first.id.size(), 13u + 36u);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.occurred_at, kImportTime);
    EXPECT_EQ(first.event_type, "memory_event");
    EXPECT_EQ(first.title, "ORVEL Node event");
    EXPECT_EQ(first.body_md, "line\n[redacted]\nend");
    EXPECT_EQ(first.metadata, (nlohmann::json{{"apiKey", "[redacted]"}, {"n", 1}}));
    // Given values are trimmed and kept, including the event's own time. The import time is only
    // the fallback.
    const auto given = normalize_orvel_node_event({" e.1 ", " 2026-02-01T00:00:00Z ", " note ", " T "}, kImportTime);
    EXPECT_EQ(given, (OmbrelOrvelNodeEvent{"e.1", "2026-02-01T00:00:00Z", "note", "T", "", nlohmann::json::object()}));
}

TEST(OmbrelNodeMemory, LegacyItemsBecomeNodeEvents) {
    struct Case {
        std::string_view item;
        std::string_view kind;
        std::int64_t index;
        std::string_view id, title, body, occurred_at;
    };
    // Each row follows a fallback. The number 5 is not usable as an id, so receiptId is taken, and
    // "r.1" is slugged to "r-1". The blank title gives way to the subject, and the empty body to
    // bodyMd. With no createdAt, updatedAt supplies the time, and "u" is kept without being
    // checked as a date. An item that is not an object gets the defaults throughout.
    constexpr Case cases[] = {
        {R"({"messageId":" Hello World "})", "message", 4, "ombrel-message-hello-world", "Ombrel message", "",
         "2026-03-01T08:00:00Z"},
        {R"({})", "receipt", 0, "ombrel-receipt-0", "Ombrel receipt", "", "2026-03-01T08:00:00Z"},
        // An id that slugs to nothing takes the index form, so two such items never collide.
        {R"({"receiptId":"!!!"})", "receipt", 3, "ombrel-receipt-3", "Ombrel receipt", "", "2026-03-01T08:00:00Z"},
        {R"({"id":5,"receiptId":"r.1","title":"   ","subject":" Re: x "})", "receipt", 1, "ombrel-receipt-r-1",
         "Re: x", "", "2026-03-01T08:00:00Z"},
        {R"({"id":"m","body":"","bodyMd":"line\napi key: k","createdAt":" 2026-02-01T00:00:00Z "})", "message", 0,
         "ombrel-message-m", "Ombrel message", "line\n[redacted]", "2026-02-01T00:00:00Z"},
        {R"({"action":"Bearer xyz","text":"t","updatedAt":"u"})", "other", 2, "ombrel-other-2", "[redacted]", "t",
         "u"},
        {R"(["not an object"])", "message", 7, "ombrel-message-7", "Ombrel message", "", "2026-03-01T08:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto item = nlohmann::json::parse(c.item);
        const auto event = legacy_sync_item_to_node_event(item, c.kind, c.index, kImportTime);
        EXPECT_EQ(event.id, c.id) << c.item;
        EXPECT_EQ(event.title, c.title) << c.item;
        EXPECT_EQ(event.body_md, c.body) << c.item;
        EXPECT_EQ(event.occurred_at, c.occurred_at) << c.item;
        EXPECT_EQ(event.event_type, std::string(c.kind) + "_sync");
        EXPECT_EQ(event.metadata["source"], "ombrel_android_sync");
        EXPECT_EQ(event.metadata["recordType"], c.kind);
    }
    // The original item is kept in the event's metadata, so it must be redacted there as well as
    // in the title and body.
    const auto secret = legacy_sync_item_to_node_event({{"apiKey", "k"}, {"note", "fine"}}, "message", 0, kImportTime);
    EXPECT_EQ(secret.metadata["record"], (nlohmann::json{{"apiKey", "[redacted]"}, {"note", "fine"}}));
}

using OmbrelNodeMemoryStore = testing::ContinuityLedgerWorkspace;

TEST_F(OmbrelNodeMemoryStore, EventsWithoutSummaryAndTheNewestThousand) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(upsert_ombrel_orvel_node_event(db(), {fmt::format("e.{}", i), "2026-03-01T08:00:00Z", "t", "T",
                                                          "", nlohmann::json::object()}));
    auto memory = read_ombrel_orvel_node_memory(db()).value();
    EXPECT_EQ(memory.summary_md, "");
    EXPECT_EQ(memory.detailed, nlohmann::json::object());
    EXPECT_EQ(memory.events.size(), 3u);

    // 1001 events: the newest 1000, ties by id ascending.
    ASSERT_TRUE(db().execute("DELETE FROM ombrel_orvel_node_events"));
    // Events 0 and 1 are dated January and the other 999 March. The March events come first, from
    // e.0002 to e.1000 by id, which leaves one place. It goes to e.0000, and e.0001 falls outside
    // the thousand.
    ASSERT_TRUE(db().execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO "
        "ombrel_orvel_node_events (owner_account_ref, id, occurred_at, event_type, title) SELECT 'account.42', "
        "printf('e.%04d', i), CASE WHEN i < 2 THEN '2026-01-01T00:00:00Z' ELSE '2026-03-01T00:00:00Z' END, 't', 'T' "
        "FROM n"));
    memory = read_ombrel_orvel_node_memory(db()).value();
    ASSERT_EQ(memory.events.size(), 1000u);
    EXPECT_EQ(memory.events[0].id, "e.0002");
    EXPECT_EQ(memory.events[999].id, "e.0000");

    // The summary writer keeps the lists out of it; a second write replaces it.
    auto summary = empty_orvel_node_memory();
    summary.summary_md = "Known";
    // The keys are given as b, a but stored as a, b, because nlohmann::json keeps object members
    // sorted. That lets the query below compare the column as plain text.
    summary.detailed = {{"b", 1}, {"a", 2}};
    ASSERT_TRUE(upsert_ombrel_orvel_node_summary(db(), summary));
    summary.summary_md = "Known again";
    ASSERT_TRUE(upsert_ombrel_orvel_node_summary(db(), summary));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_orvel_node_summary WHERE summary_md = 'Known again' AND "
                    "detailed_json = '{\"a\":2,\"b\":1}'"),
              1);
}

TEST_F(OmbrelNodeMemoryStore, ExportReceiptsNewestTwentyAndNoSecondOfAnId) {
    // One more receipt than a read returns. The two-digit seconds keep the timestamps the same
    // width, so their text order is also their time order.
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(insert_ombrel_export_receipt(db(), {fmt::format("export.{}", i), "/exports", 3, 1, 2, "strict",
                                                        {{"files", i}}, fmt::format("2026-03-01T08:00:{:02}Z", i)}));
    const auto receipts = read_ombrel_export_receipts(db()).value();
    ASSERT_EQ(receipts.size(), 20u);
    EXPECT_EQ(receipts[0], (OmbrelExportReceipt{"export.20", "/exports", 3, 1, 2, "strict", {{"files", 20}},
                                                "2026-03-01T08:00:20Z"}));
    // Positions 0 to 19 hold export.20 down to export.1, so the oldest, export.0, is the one left
    // out.
    EXPECT_EQ(receipts[19].id, "export.1");
    // The store does not overwrite here, unlike the summary writer: a repeated id is an error. The
    // key named in the message is the pair of account and id.
    const auto again = insert_ombrel_export_receipt(db(), {"export.3", "/x", 0, 0, 0, "strict", {}, "t"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "UNIQUE constraint failed: ombrel_export_receipts.owner_account_ref, ombrel_export_receipts.id");
}

}  // namespace
}  // namespace orvel
