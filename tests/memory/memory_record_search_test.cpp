/*
 * Drives the record search against a test database: records are written through the store, some
 * are then altered by plain SQL, and requests go through read_memory_query and
 * query_memory_records. Writes leave entries in a search queue, which must be worked off before
 * the index reflects them; the tests check this both through queries and by calling the batch
 * refresh directly. The remaining tests compare totals, pages, class counts and graph nodes with
 * sets worked out from the written records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memory/node/memory_node_graph.h"
#include "memory/node/memory_record_search.h"
#include "memory_record_fixture.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {

// Gives the tests short ways to write, alter and query records in the inherited database.
// GoogleTest builds a new fixture object for each test, so revision counts start afresh every
// time.
class MemoryRecordSearch : public testing::MemoryDatabaseTest {
protected:
    void write(const std::string& id, const std::string& title, const std::string& body, const std::string& type,
               const std::string& updated_at, std::vector<std::string> tags = {}) {
        auto record = testing::sample_memory_record();
        record.memory_id = id;
        record.title = title;
        record.markdown = body;
        record.data = nlohmann::json{{"type", type}};
        record.tags = std::move(tags);
        // A new id starts at 0 in the map, so its first write is revision 1 and the next is 2. The
        // revision also goes into the event id, which keeps repeated writes of one record apart:
        // "event.task.garage.1.2" is the second write of "task.garage.1".
        record.revision = revisions_[id] += 1;
        record.event_id = "event." + id + "." + std::to_string(record.revision);
        // The clock moves together with updated_at, so a write with a later date is also later by
        // its clock.
        record.hlc.wall_time = updated_at;
        record.updated_at = updated_at;
        auto written = write_memory_record_to_store(db_, std::nullopt, record);
        ASSERT_TRUE(written) << written.error();
    }
    // For changes made directly to rows, past the store's write function. A failed ASSERT leaves
    // only this helper, so the test records the failure but carries on.
    void run(const std::string& sql) { ASSERT_TRUE(db_.execute(sql)) << sql; }

    // Reads the request and runs it in one step. ASSERT macros need a function returning void, so
    // errors are reported with ADD_FAILURE and an empty page is returned; a test expecting a total
    // of 0 therefore still fails on an error.
    MemoryQueryPage query(nlohmann::json request) {
        auto read = read_memory_query(request);
        if (!read) {
            ADD_FAILURE() << read.error();
            return {};
        }
        auto page = query_memory_records(db_, *read);
        if (!page) {
            ADD_FAILURE() << page.error();
            return {};
        }
        return *page;
    }
    // Keeps the order of the nodes, so comparing the result with a list checks the order as well
    // as the members.
    static std::vector<std::string> ids(const std::vector<MemoryNodeGraphNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& node : nodes) out.push_back(node.node_id);
        return out;
    }

    // Sixty entities, a garage in titles, bodies and a tag, a signed address in a body,
    // a message, a quarantined row and a tombstone.
    void write_fixture() {
        // SQLite then does not wait for the disk after each write, which matters with this many
        // small transactions and costs only durability in a crash.
        run("PRAGMA synchronous = OFF");
        // The remainder keeps the minute within 00 to 59: record 59 gets minute 59 and record 60
        // gets minute 00.
        for (int i = 1; i <= 60; ++i)
            write(fmt::format("entity.{:05}", i), fmt::format("Entity {:05}", i), "A person the user knows.", "entity",
                  fmt::format("2026-01-01T00:{:02}:00Z", i % 60));
        write("task.garage.1", "Clean the garage", "Before winter.", "task", "2026-02-01T00:00:00Z");
        write("task.garage.2", "Paint the GARAGE door", "Green.", "task", "2026-02-02T00:00:00Z");
        write("project.shed", "Build a shed", "Next to the garage.", "project", "2026-02-03T00:00:00Z");
        write("doc.tagged", "Floor plan", "Ground floor only.", "document", "2026-02-04T00:00:00Z", {"garage"});
        // "garden" stands only inside the address and "upstairs" only outside it, so a search can
        // tell masked text from shown text.
        write("fact.secret", "Router notes", "See https://router.example/setup?code=garden and go upstairs.", "fact",
              "2026-02-05T00:00:00Z");
        write("message.garage", "Garage message", "A garage chat line.", "Message", "2026-02-06T00:00:00Z");
        write("legacy.garage", "Legacy garage note", "Old garage text.", "task", "2026-02-07T00:00:00Z");
        // The record is written with the standard classification first and restricted afterwards
        // in the table, so its stored title and body still hold "garage".
        run("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = 'legacy.garage'");
        write("gone.garage", "Old garage", "Sold.", "task", "2026-02-08T00:00:00Z");
        run("UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'gone.garage'");
        // Ties entity.00007 to "agent:quarn". The entity's own text does not name the agent, so a
        // search for it can match only through this edge.
        run("INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, "
            "updated_at, schema_version) VALUES ('edge.1', 'agent_fact', 'agent:quarn', 'entity.00007', '{}', "
            "'2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z', 1)");
    }

    std::map<std::string, std::int64_t> revisions_;
};

TEST_F(MemoryRecordSearch, MatchesWhatThePageMayShowOfEveryRecord) {
    write_fixture();
    // Expected ids are listed newest first, the order in which a query without an explicit order
    // returns them.
    struct Case {
        const char* query;
        std::vector<std::string> newest_ids;
    };
    const std::vector<Case> cases = {
        {"Entity 00042", {"entity.00042"}},
        {"entity 00042", {"entity.00042"}},
        // Title in any case, body and tag; not the message, the tombstone or the quarantined text.
        {"garage", {"doc.tagged", "project.shed", "task.garage.2", "task.garage.1"}},
        {"Quarantined legacy", {"legacy.garage"}},
        // The masked value never matches; the words around it do.
        {"router.example", {}},
        {"garden", {}},
        {"upstairs", {"fact.secret"}},
        // Node type and connected items, as the page matches them.
        {"document", {"doc.tagged"}},
        {"agent:quarn", {"entity.00007"}},
        // Shorter than a trigram.
        {"0005", {"entity.00005", "entity.00050", "entity.00051", "entity.00052", "entity.00053", "entity.00054",
                  "entity.00055", "entity.00056", "entity.00057", "entity.00058", "entity.00059"}},
        {"\"", {}},
    };
    // The limit of 20 is above the largest expected set, 11, so one page holds every match and the
    // total must equal its length.
    for (const auto& c : cases) {
        auto page = query({{"query", c.query}, {"limit", 20}});
        // The query is a character pointer, so it is made a string to compare text and not
        // addresses. The expected ids for this case are in id order while the page is in time
        // order, so both are sorted and only the sets are compared.
        if (std::string(c.query) == "0005") {
            // Both shapes of the rule: a trigram phrase and a scan give the same set.
            EXPECT_EQ(page.total, c.newest_ids.size()) << c.query;
            auto got = ids(page.nodes);
            auto want = c.newest_ids;
            std::ranges::sort(got);
            std::ranges::sort(want);
            EXPECT_EQ(got, want) << c.query;
            continue;
        }
        EXPECT_EQ(ids(page.nodes), c.newest_ids) << c.query;
        EXPECT_EQ(page.total, c.newest_ids.size()) << c.query;
    }
    // Two characters go the scan's way.
    EXPECT_EQ(query({{"query", "05"}, {"limit", 0}}).total, 11u);
}

TEST_F(MemoryRecordSearch, PagesCountsAndSectionsAreTrue) {
    write_fixture();
    // Every record: 60 entities are events; the quarantined task shows only its kind, a fact.
    auto all = query({{"limit", 25}, {"sectionLimit", 8}});
    // The 60 entities plus two tasks, the shed, the floor plan, the router notes and the
    // quarantined record make 66. The message and the tombstone are not counted.
    EXPECT_EQ(all.total, 66u);
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"projects", 1}, {"agents", 0}, {"docs", 1}, {"tasks", 2}, {"decisions", 0}, {"preferences", 2}, {"events", 60}};
    ASSERT_EQ(all.class_counts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(all.class_counts[i].memory_class, expected[i].first);
        EXPECT_EQ(all.class_counts[i].count, expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(all.nodes.size(), 25u);
    // The offset to pass for the following page: starting at 0, 25 records have been handed out.
    EXPECT_EQ(all.next_offset, 25u);
    // The tombstoned "gone.garage" is a day newer, so it would come first if deleted records were
    // shown.
    EXPECT_EQ(all.nodes.front().node_id, "legacy.garage");
    // Classes without records get a count but no section: agents and decisions are empty, which
    // leaves five of seven.
    ASSERT_EQ(all.sections.size(), 5u);
    EXPECT_EQ(all.sections.back().memory_class, "events");
    EXPECT_EQ(all.sections.back().total, 60u);
    // The section limit cuts the listed nodes to 8 while the section's total stays at 60.
    EXPECT_EQ(all.sections.back().nodes.size(), 8u);

    // The pages of a class walk it newest first to its end, each record once, with and without a needle.
    for (const char* needle : {"", "entity"}) {
        std::vector<std::string> walked;
        std::optional<std::uint64_t> offset = 0;
        // Follows next_offset until it is empty. With 60 records and 8 to a page, that is seven
        // full pages and a last one of four, starting at offset 56.
        while (offset) {
            auto page = query({{"query", needle}, {"memoryClass", "events"}, {"offset", *offset}, {"limit", 8}});
            EXPECT_EQ(page.total, 60u);
            for (const auto& node : page.nodes) walked.push_back(node.node_id);
            offset = page.next_offset;
        }
        ASSERT_EQ(walked.size(), 60u) << needle;
        auto sorted = walked;
        std::ranges::sort(sorted);
        // unique drops only equal neighbours, hence the sorted copy. It returns the leftover tail,
        // and a tail that begins at the end means no id came twice.
        EXPECT_EQ(std::ranges::unique(sorted).begin(), sorted.end());
        // Minute 0 makes 00060 the oldest.
        EXPECT_EQ(walked.front(), "entity.00059") << needle;
        EXPECT_EQ(walked.back(), "entity.00060") << needle;
    }

    // No fixture record has the type "profile_fact", so the filter leaves nothing although four
    // records match the word.
    auto facts = query({{"query", "garage"}, {"memoryClass", "all"}, {"profileFactsOnly", true}});
    EXPECT_EQ(facts.total, 0u);
    EXPECT_EQ(facts.profile_fact_count, 0u);
    // The order changes the sequence only; the four matches are the same as for newest first.
    auto best = query({{"query", "garage"}, {"order", "best"}});
    EXPECT_EQ(best.total, 4u);
}

// Case folds by one rule for every length of query: a one- or two-character one
// (read by a scan) finds what a longer one (read through trigrams) finds.
TEST_F(MemoryRecordSearch, FoldsCaseAlikeForEveryLengthAndScript) {
    write("note.privet", "Привет, Мир", "Ёлка у дома.", "note", "2026-02-01T00:00:00Z");
    write("note.hello", "Hello World", "Über den Garten.", "note", "2026-02-02T00:00:00Z");
    write("note.greek", "ΟΔΟΣ Αθηνάς", "Σημείωση.", "note", "2026-02-03T00:00:00Z");
    struct Case {
        const char* query;
        const char* found;
    };
    // Needles run from one to six characters, on both sides of the three a trigram needs, in
    // Cyrillic, Latin and Greek and with mixed case.
    const Case cases[] = {
        {"П", "note.privet"},      {"п", "note.privet"},         {"ПР", "note.privet"},    {"пР", "note.privet"},
        {"ПРИ", "note.privet"},    {"ПРИВ", "note.privet"},      {"привет", "note.privet"}, {"мИР", "note.privet"},
        {"ё", "note.privet"},      {"ЁЛ", "note.privet"},        {"ёЛКА", "note.privet"},  {"H", "note.hello"},
        {"hE", "note.hello"},      {"HEL", "note.hello"},        {"wORL", "note.hello"},   {"ü", "note.hello"},
        {"ÜB", "note.hello"},      {"üBER", "note.hello"},       {"Α", "note.greek"},      {"αθ", "note.greek"},
        {"ΑΘΗ", "note.greek"},     {"σημε", "note.greek"},
    };
    for (const auto& c : cases) {
        const auto found = ids(query({{"query", c.query}, {"limit", 20}}).nodes);
        // Asks only that the record is among the results, since a needle of one letter may occur
        // in another record as well.
        EXPECT_NE(std::ranges::find(found, c.found), found.end()) << c.query;
    }
    // And nothing the record does not hold.
    for (const auto* absent : {"Щ", "ПЩ", "ПРЩ", "ПРИЩ"}) EXPECT_EQ(query({{"query", absent}}).total, 0u) << absent;
}

TEST_F(MemoryRecordSearch, FollowsEveryChangeOfARecord) {
    write_fixture();
    // This first query brings the index up to date, so the changes below act on records that are
    // already searchable.
    EXPECT_EQ(query({{"query", "garage"}}).total, 4u);
    // The second write under this id replaces the title, so the old word must disappear from the
    // index and "attic" must appear.
    write("task.garage.1", "Clean the attic", "Before winter.", "task", "2026-04-01T00:00:00Z");
    write("entity.00001", "Entity 00001 garage keys", "Keys.", "entity", "2026-04-02T00:00:00Z");
    run("UPDATE memory_records SET tombstone = 1 WHERE memory_id = 'doc.tagged'");
    run("DELETE FROM memory_record_versions WHERE memory_id = 'project.shed'");
    // Removes the row itself, unlike the tombstone above, which leaves it in the table. The search
    // has to forget both.
    run("DELETE FROM memory_records WHERE memory_id = 'project.shed'");
    // Of the four earlier matches only the door is left: one was renamed, one tombstoned and one
    // deleted. entity.00001 gained the word and is the newest, so it comes first.
    EXPECT_EQ(ids(query({{"query", "garage"}}).nodes), (std::vector<std::string>{"entity.00001", "task.garage.2"}));
    EXPECT_EQ(ids(query({{"query", "attic"}}).nodes), std::vector<std::string>{"task.garage.1"});
    // The queries have worked off the entries that the changes above left in the queue.
    EXPECT_EQ(count("memory_record_search_queue"), 0);
}

TEST_F(MemoryRecordSearch, CatchesUpABatchAtATime) {
    run("PRAGMA synchronous = OFF");
    for (int i = 1; i <= 600; ++i)
        write(fmt::format("entity.{:05}", i), fmt::format("Entity {:05}", i), "A person.", "entity",
              "2026-01-01T00:00:00Z");
    // Writing only queues: one entry for each of the 600 records, before any refresh has run.
    ASSERT_EQ(count("memory_record_search_queue"), 600);
    // Each pass takes some and leaves the rest queued for the next, until none is left.
    int passes = 0;
    // True means that entries remain. value_or(false) also ends the loop on an error, and the
    // empty-queue check below then catches it. The last batch returns false and is not counted, so
    // one pass here already means at least two batches.
    for (auto more = refresh_memory_record_search_batch(db_); more.value_or(false);
         more = refresh_memory_record_search_batch(db_)) {
        ++passes;
        EXPECT_GT(count("memory_record_search_queue"), 0);
    }
    EXPECT_GT(passes, 0);
    EXPECT_EQ(count("memory_record_search_queue"), 0);
    EXPECT_EQ(count("memory_record_search"), 600);
    // With nothing queued, a refresh succeeds and reports that no more is left.
    EXPECT_FALSE(refresh_memory_record_search_batch(db_).value());
    EXPECT_EQ(query({{"query", "Entity 00042"}}).total, 1u);
}

TEST_F(MemoryRecordSearch, RefusesWhatItCannotRead) {
    // The NUL cases give the string its length explicitly, because building it from the literal
    // alone would stop at the NUL and test only "gar".
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {nlohmann::json::array(), "memory query request must be an object"},
        {{{"memoryClass", "garages"}}, "unknown memory class: garages"},
        {{{"order", "oldest"}}, "unknown memory query order: oldest"},
        {{{"query", std::string("gar\0age", 7)}}, "memory search text cannot contain a NUL character"},
        {{{"query", std::string(1, '\0')}}, "memory search text cannot contain a NUL character"},
    };
    for (const auto& [request, error] : cases) {
        auto read = read_memory_query(request);
        ASSERT_FALSE(read) << request.dump();
        EXPECT_EQ(read.error(), error);
    }
    // Limits that are too large are lowered to the caps, not refused like the requests above.
    auto capped = read_memory_query({{"limit", 100000}, {"sectionLimit", 100000}}).value();
    EXPECT_EQ(capped.limit, memory_query_page_cap);
    EXPECT_EQ(capped.section_limit, memory_query_section_cap);
}

// The graph reads its nodes through their index; they and the count are what
// walking every record newest first gave.
TEST_F(MemoryRecordSearch, GraphNodesAndCountAreTheNewestLiveNonMessageRecords) {
    run("PRAGMA synchronous = OFF");
    for (int i = 0; i < 620; ++i) {
        // The first matching test decides: 35 is "MESSAGE", 15 is "message", 9 is a task and 1 is
        // a fact. Messages thus come in two spellings.
        const std::string type = i % 7 == 0 ? "MESSAGE" : i % 5 == 0 ? "message" : i % 3 == 0 ? "task" : "fact";
        write(fmt::format("record.{:04}", i), fmt::format("Record {}", i), "Body.", type,
              fmt::format("2026-01-{:02}T00:00:00Z", 1 + i % 28));
    }
    // The pattern covers record.0000 to record.0099, so 100 of the 620 records are tombstones. The
    // dates above repeat every 28 records, so the order among equal times is compared too.
    run("UPDATE memory_records SET tombstone = 1 WHERE memory_id LIKE 'record.00%'");
    run("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id IN ('record.0140', "
        "'record.0141')");

    std::vector<std::string> walked;
    // Kept in a variable because value() on a temporary refers into it, and before C++23 a
    // range-for would not keep that temporary alive.
    const auto listed = list_memory_records(db_, false).value();
    for (const auto& record : listed)
        if (!is_memory_message_record(record)) walked.push_back(record.memory_id);
    const auto counts = read_memory_node_counts(db_).value();
    // Compared before the list is cut, since the count covers all nodes and not just those the
    // graph returns.
    EXPECT_EQ(counts.node_count, walked.size());
    // Taking the smaller size keeps resize from padding a shorter list with empty strings.
    walked.resize(std::min<std::size_t>(walked.size(), 500));
    EXPECT_EQ(ids(build_memory_node_graph(db_, 500).value()), walked);
    // The quarantined message row is a node: its view has no type.
    EXPECT_NE(std::ranges::find(walked, "record.0140"), walked.end());
    // A limit of 0 is raised to 1, so the graph still returns one node.
    EXPECT_EQ(build_memory_node_graph(db_, 0).value().size(), 1u);
}

}  // namespace
}  // namespace orvel
