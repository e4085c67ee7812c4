// A turn reads only the newest profile facts and their vectors; over a store
// of 2,000 facts it must choose exactly what reading every live record chose.
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.h"
#include "memory/node/local_lexical_vector.h"
#include "memory/node/memory_node_context_store.h"
#include "memory/node/memory_node_store.h"
#include "memory/store/memory_injection_trace.h"
#include "memory/store/memory_record_store.h"
#include "memory_node_fixture.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {

// The whole index read at once, by source node id: what the slice a turn reads is held to.
LexicalEmbeddingIndex load_whole_lexical_embedding_index(db::Connection& connection) {
    using Row = std::tuple<std::string, std::string, std::string>;
    // The embedding_id in the ordering settles ties in updated_at. Without it the database could
    // pick other rows at the LIMIT from one query to the next, and the comparison with the slice
    // would mean nothing.
    const auto rows = connection
                          .query_all(
                              "SELECT embedding_id, source_node_id, vector_json FROM memory_node_embeddings "
                              "WHERE is_stale = 0 AND embedding_provider = ?1 AND embedding_version = ?2 "
                              "ORDER BY updated_at DESC, embedding_id DESC LIMIT ?3",
                              [](const db::Statement& row) {
                                  // Row holds std::string values, so the text stays valid after
                                  // the statement has moved on.
                                  return Row{row.column_text(0), row.column_text(1), row.column_text(2)};
                              },
                              local_lexical_vector_provider, local_lexical_vector_version,
                              static_cast<std::int64_t>(lexical_embedding_index_capacity))
                          .value();
    LexicalEmbeddingIndex index;
    // Rows arrive newest first and assignment overwrites, so if a source node had two rows here,
    // the older one would stay.
    for (const auto& [embedding_id, source_node_id, vector_json] : rows)
        index[source_node_id] = LexicalEmbeddingEntry{embedding_id, parse_lexical_vector_json(vector_json)};
    return index;
}

// The trace stays empty when the turn produced no card, and the comparison below expects the same
// of the real selection.
struct ReferenceTurn {
    MemoryContextSelectionRun run;
    std::optional<MemoryInjectionTrace> trace;
};

// The selection as it was first written: every live record listed and
// decoded, the whole embedding index parsed, the pool taken from the listing.
ReferenceTurn select_by_reading_every_record(db::Connection& db, const MemoryNodeContextRequest& request) {
    const auto suppressed = read_profile_fact_suppressions(db).value();
    // The boundary is looked up by conversation, so two turns with the same text can see different
    // boundaries.
    const auto boundary = read_active_context_boundary(db, request.conversation_id).value();
    const auto index = load_whole_lexical_embedding_index(db);
    const auto records = list_memory_records(db, false).value();
    // The inputs point to the locals above, which stay alive through the selection and the trace.
    MemoryContextSelectionInputs inputs{&records, &suppressed, boundary, &index};
    ReferenceTurn out{select_memory_context(request, inputs, system_clock()), std::nullopt};
    // The trace receives the size of the whole index, not the number of vectors this turn used. A
    // selection that reads only a slice must therefore still report the full count.
    if (!out.run.selection.card.empty())
        out.trace = build_memory_injection_trace(db, request, out.run, boundary, index.size()).value();
    return out;
}

// Counts back from 2026-05-01 10:00 UTC, so 40 gives 09:20 that day. The text has a fixed width
// and one time zone, so sorting it as text, as the queries do, sorts it by time.
std::string minutes_before_turn(int minutes) {
    const auto turn = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + std::chrono::hours(10);
    return format_rfc3339_utc_millis(turn - std::chrono::minutes(minutes));
}

// Must stay well above the 1,000 rows of the vector index, or no fact would fall outside its edge.
constexpr int fixture_facts = 2000;

class MemoryContextPreselection : public testing::MemoryDatabaseTest {
protected:
    // The facts are written once for the suite; each case starts on a copy of them.
    void SetUp() override {
        MemoryDatabaseTest::SetUp();
        // Holds the bytes of the finished database file and outlives the single test object,
        // because gtest creates a new one for each case.
        static std::string written;
        // The first case to run builds the facts and goes on with the database it has just
        // written; later cases take the branch below.
        if (written.empty()) {
            write_fixture();
            // An ASSERT inside a helper returns only from that helper, so SetUp has to ask whether
            // the writing failed before it saves the result.
            if (HasFatalFailure()) return;
            // Moves what is still in the write-ahead log into the main file. Only that file is
            // read below, so without the checkpoint the copy could lack recent rows.
            ASSERT_TRUE(db_.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
            std::ifstream in(path_, std::ios::binary);
            written.resize(std::filesystem::file_size(path_));
            ASSERT_TRUE(in.read(written.data(), static_cast<std::streamsize>(written.size())));
            return;
        }
        // Lets go of the open database before its file is replaced underneath it.
        db_ = db::Connection();
        // A log left by the replaced database must not be applied to the copy, so both side files
        // go before the database is opened again.
        for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
        {
            // The enclosing block closes the stream, which flushes the last bytes before the file
            // is opened as a database.
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            ASSERT_TRUE(out.write(written.data(), static_cast<std::streamsize>(written.size())));
        }
        auto opened = open_memory_database(path_);
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
    }

    // The profile fact is built from the record that the store returned, not from the argument, so
    // both tables start from what was really written.
    void write(MemoryRecord record) {
        auto written = write_memory_record_to_store(db_, std::nullopt, record);
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(upsert_memory_profile_fact(db_, written->record));
    }
    void run(const std::string& sql) { ASSERT_TRUE(db_.execute(sql)) << sql; }

    // Facts of every key family in groups of three sharing one updatedAt, with
    // records that are no candidates mixed in, and embeddings whose recency
    // differs from their record's so that the newest facts straddle the edge
    // of the 1,000-row vector index (in groups of four equal times).
    void write_fixture() {
        // Durability is not what this test is about; thousands of commits are.
        run("PRAGMA synchronous = OFF");
        // The number i is appended to the family at i % 10, so a key can be worked out from i: 13
        // gives hobby_13, and multiples of ten give family_sister_ keys.
        constexpr std::array<const char*, 10> families = {"family_sister_", "contact_friend_", "website_",
                                                          "hobby_",         "goal_",           "pet_note_",
                                                          "runtime_status_", "project_note_",  "travel_",
                                                          "durable_note_"};
        // Six texts against ten families repeat together only after 30 facts, so a family does not
        // stay tied to one text.
        constexpr std::array<const char*, 6> values = {
            "Ana likes the kittens and green tea",         "the nightly build runs on the desk machine",
            "prefers the neon green theme for dashboards", "runtime status bridge heartbeat failed",
            "visits Lisbon with her sister every spring",  "always keep answers short and use plain words"};
        for (int i = 0; i < fixture_facts; ++i) {
            const std::string key = std::string(families[i % families.size()]) + std::to_string(i);
            // Integer division makes the groups of three: facts 0, 1 and 2 are as old as the turn,
            // and facts 3, 4 and 5 are one minute older.
            auto record = testing::profile_fact_record(key, values[i % values.size()], minutes_before_turn(i / 3),
                                                       i % 9 == 4 ? "kesh" : "quarn");
            if (i % 7 == 3) record.data["type"] = "note";
            // A type that is a number and not a string checks that both ways of reading take it as
            // no profile fact. It runs after the line above, so fact 38, which meets both
            // conditions, ends up with 7.
            if (i % 11 == 5) record.data["type"] = 7;
            if (i % 13 == 6) record.assertion_state = MemoryAssertionState::suppressed;
            // This condition picks even numbers and the conversation one below picks odd numbers,
            // so no record gets both scopes.
            if (i % 8 == 2) {
                record.data["scope"] = "project_scoped";
                record.project_id = "project.home";
            }
            if (i % 10 == 7) {
                record.data["scope"] = "conversation_scoped";
                record.thread_id = "conversation.1";
            }
            write(record);
            const auto& id = record.memory_id;
            // Set directly in the table after the normal write, so the row is marked dead without
            // going through the write path.
            if (i % 17 == 8) {
                ASSERT_TRUE(db_.run("UPDATE memory_records SET tombstone = 1 WHERE memory_id = ?1", id));
            }
            if (i % 19 == 9) {
                ASSERT_TRUE(db_.run("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = ?1", id));
            }
            // 7919 shares no factor with 2000, so the remainders are a shuffle of 0 to 1999
            // without repeats, and dividing by 4 gives groups of four. Fact 1 is among the newest,
            // but its embedding is 1919 / 4 = 479 minutes old and lies beyond the edge. Changing
            // the fixture size needs a fresh check of that factor.
            ASSERT_TRUE(db_.run("UPDATE memory_node_embeddings SET updated_at = ?2, is_stale = ?3 WHERE source_node_id = ?1",
                                id, minutes_before_turn(((i * 7919) % fixture_facts) / 4), i % 23 == 0));
            // Facts 1, 30, 59 and so on keep an embedding row whose text cannot be parsed; the
            // reference and the real selection have to treat it alike.
            if (i % 29 == 1) {
                ASSERT_TRUE(
                    db_.run("UPDATE memory_node_embeddings SET vector_json = 'not a vector' WHERE source_node_id = ?1", id));
            }
        }
        // These keys carry no number. Their time puts them behind facts 0 to 119, so they are not
        // among the newest records.
        constexpr std::array<std::pair<const char*, const char*>, 4> stable_facts = {{
            {"preferred_name", "Robin"},
            {"communication_style", "short answers please"},
            {"design_preference", "neon green on black"},
            {"workflow_preference", "always run the tests first"},
        }};
        for (const auto& [key, value] : stable_facts)
            write(testing::profile_fact_record(key, value, minutes_before_turn(40)));

        // Apart from its source name, fact 13 meets none of the special conditions above, so the
        // suppression is the one thing that sets it apart.
        ASSERT_TRUE(append_profile_fact_suppression_event(
            db_, {"hobby_13", true, "user asked", "principal.owner", "quarn", std::nullopt, minutes_before_turn(1)}));
        // Only conversation.2 has a boundary, which lets the turns cover selection with and
        // without one.
        run("INSERT INTO memory_node_context_boundaries (boundary_id, conversation_id, created_at, is_active) "
            "VALUES ('boundary.1', 'conversation.2', '" + minutes_before_turn(5) + "', 1)");
    }

    // A null project_id leaves the request without a project of its own.
    struct Turn {
        const char* text;
        const char* conversation_id;
        std::size_t max_facts;
        const char* project_id;
    };

    // Every turn of the table, old and new, card and trace; counts the pool
    // candidates with a vector and without one, over all turns.
    void expect_identical_turns(const char* phase) {
        // The limits include 0 and 100 to reach the lower and upper ends of the pool size, and the
        // texts mix identity questions, ordinary topics and a turn about a password.
        const Turn turns[] = {
            {"how are my kittens and Ana doing?", "conversation.1", 8, nullptr},
            {"Who am I?", "conversation.1", 3, nullptr},
            {"what's my name and my sister's travel plans", "conversation.2", 12, nullptr},
            {"the nightly build failed again, what about the bridge heartbeat", "conversation.1", 100, nullptr},
            {"pick colors for the dashboard theme", "conversation.2", 0, nullptr},
            {"show the history of the runtime status", "conversation.2", 8, "project.home"},
            {"my project task: fix the build on the desk", "conversation.3", 8, "project.home"},
            {"what about lunch", "conversation.1", 8, nullptr},
            {"my password is hunter2", "conversation.1", 8, nullptr},
        };
        int message = 0;
        for (const auto& turn : turns) {
            auto request = testing::context_request(turn.text);
            request.conversation_id = turn.conversation_id;
            request.max_facts = turn.max_facts;
            // Phase and counter together make the message id unique, also when the same table runs
            // again after the writes.
            request.source_message_id = std::string(phase) + ".message." + std::to_string(message++);
            if (turn.project_id) request.project_id = turn.project_id;
            // The reference runs first, so it reads the database as it was before the selection
            // under test touched it.
            const auto expected = select_by_reading_every_record(db_, request);
            const auto actual = select_memory_node_context(db_, request);
            ASSERT_TRUE(actual) << actual.error();
            SCOPED_TRACE(std::string(phase) + ": " + turn.text);
            EXPECT_EQ(actual->selection.card, expected.run.selection.card);
            EXPECT_EQ(actual->selection.outcome, expected.run.selection.outcome);
            EXPECT_EQ(actual->selection.selected, expected.run.selection.selected);
            EXPECT_EQ(actual->selection.rejected, expected.run.selection.rejected);
            // Has to be an ASSERT, because the traces are dereferenced just below.
            ASSERT_EQ(actual->trace.has_value(), expected.trace.has_value());
            if (expected.trace) {
                // Comparing the JSON covers whatever the trace writes out, without a list of
                // fields to keep up to date here.
                EXPECT_EQ(MemoryInjectionTrace_write_json(*actual->trace), MemoryInjectionTrace_write_json(*expected.trace));
            }
            // Counts the reference's pool, rejected candidates included, so the totals show what
            // the fixture reaches and not what was chosen.
            for (const auto& candidate : expected.run.candidates)
                ++(candidate.embedding_id ? candidates_with_vector : candidates_without_vector);
        }
    }

    int candidates_with_vector = 0;
    int candidates_without_vector = 0;
};

TEST_F(MemoryContextPreselection, ChoosesWhatReadingEveryRecordChose) {
    expect_identical_turns("first");
    // The fixture reaches both sides of the vector index's edge.
    EXPECT_GT(candidates_with_vector, 0);
    // If either count were zero, the turns would agree without having tested the edge of the
    // index.
    EXPECT_GT(candidates_without_vector, 0);

    // Writes after the index was built: the newest facts change type, state and
    // liveness through the write path and directly, and vectors go stale.
    for (int i : {0, 1, 2, 4, 5}) {
        auto record = read_memory_record_by_id(db_, "profile_fact:family_sister_" + std::to_string(i * 10)).value();
        if (!record) continue;
        // Revision, event id and clock move forward together, so the store is given a later
        // version of the record and not a repeat of the old one.
        record->revision += 1;
        record->event_id += ":changed";
        record->updated_at = minutes_before_turn(0);
        record->hlc = HybridLogicalClock{record->updated_at, 2, "device.desk"};
        // Here i is the loop number, not the fact's: family_sister_0, 20 and 40 become notes,
        // while 10 and 50 become suppressed.
        if (i % 2 == 0) record->data["type"] = "note";
        else record->assertion_state = MemoryAssertionState::suppressed;
        write(*record);
    }
    // Times can be equal here, so which seven rows are hit is up to the database. That does no
    // harm, since both selections read the same result.
    run("UPDATE memory_records SET tombstone = 1 WHERE memory_id IN "
        "(SELECT memory_id FROM memory_records ORDER BY updated_at DESC LIMIT 7)");
    // The opposite change: notes become profile facts by plain SQL, so the candidates must follow
    // the stored data even when the write path was not used.
    run("UPDATE memory_records SET data_json = json_set(data_json, '$.type', 'profile_fact') "
        "WHERE memory_id IN (SELECT memory_id FROM memory_records WHERE json_extract(data_json, '$.type') = 'note' "
        "ORDER BY updated_at DESC LIMIT 20)");
    // Taking rows from the new end of the index pulls older live rows in over its edge, which
    // changes which facts have a vector.
    run("UPDATE memory_node_embeddings SET is_stale = 1 WHERE source_node_id IN "
        "(SELECT source_node_id FROM memory_node_embeddings ORDER BY updated_at DESC LIMIT 30)");
    expect_identical_turns("after writes");
}

TEST_F(MemoryContextPreselection, TheIndexSliceMatchesTheWholeIndex) {
    // The 1,000th and 1,001st live rows share their updatedAt, so the edge
    // of the index runs through equal times.
    const auto edge = db_.query_all(
        "SELECT updated_at FROM memory_node_embeddings WHERE is_stale = 0 "
        "ORDER BY updated_at DESC, embedding_id DESC LIMIT 2 OFFSET 999",
        [](const db::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(edge) << edge.error();
    // OFFSET 999 starts at the 1,000th row, so two results prove that a live row exists beyond the
    // capacity.
    ASSERT_EQ(edge->size(), 2u);
    EXPECT_EQ(edge->front(), edge->back());

    const auto whole = load_whole_lexical_embedding_index(db_);
    // The map is keyed by source node, so a full count also shows that no two rows within the
    // limit share one.
    ASSERT_EQ(whole.size(), lexical_embedding_index_capacity);
    // Stale rows and rows beyond the edge are asked for as well; the slice has to leave them out
    // by itself.
    auto ids = db_.query_all("SELECT DISTINCT source_node_id FROM memory_node_embeddings",
                             [](const db::Statement& row) { return row.column_text(0); })
                   .value();
    // An id without an embedding must simply be absent from the result and not cause an error.
    ids.push_back("profile_fact:not_stored");
    const auto slice = load_lexical_embedding_index_slice(db_, ids).value();
    EXPECT_EQ(slice.index_size, whole.size());
    // Equal sizes, plus finding each expected id in the loop, prove that the slice holds no extra
    // entries.
    ASSERT_EQ(slice.entries.size(), whole.size());
    for (const auto& [id, expected] : whole) {
        const auto actual = slice.entries.find(id);
        ASSERT_NE(actual, slice.entries.end()) << id;
        EXPECT_EQ(actual->second.embedding_id, expected.embedding_id) << id;
        EXPECT_EQ(actual->second.vector, expected.vector) << id;
    }

    // Fewer live rows than the capacity: the slice counts them all.
    ASSERT_TRUE(db_.execute("UPDATE memory_node_embeddings SET is_stale = 1 WHERE rowid % 3 <> 0"));
    const auto smaller = load_whole_lexical_embedding_index(db_);
    // Makes sure that the index really is below its capacity, so that the count is no longer just
    // the limit.
    ASSERT_LT(smaller.size(), lexical_embedding_index_capacity);
    EXPECT_EQ(load_lexical_embedding_index_slice(db_, ids).value().index_size, smaller.size());
}

using MemoryProfileFactIndex = testing::MemoryDatabaseTest;

// The index evaluates each row's data; a row whose data is not JSON (written
// by an older installation) must neither fail its write nor become a candidate.
TEST_F(MemoryProfileFactIndex, DataThatIsNotJsonIsNoCandidateAndNoWriteError) {
    const auto fact = testing::profile_fact_record("hobby_chess", "plays chess on Sundays");
    ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, fact));
    // The table holds one record at this point, so the SELECT without a condition copies exactly
    // that one. The copy is dated 2027, later than the fact, and would come first in the list if
    // it were let in.
    ASSERT_TRUE(db_.run("INSERT INTO memory_records SELECT 'profile_fact:broken', kind, title, markdown, 'not json', "
                        "tags_json, links_json, project_id, thread_id, provenance_json, confidence, fresh_until, "
                        "assertion_state, correction_of, revision, tombstone, hlc_wall_time, hlc_counter, "
                        "hlc_node_id, origin_device_id, 'event.broken', content_hash, created_at, "
                        "'2027-01-01T00:00:00.000Z', field_classification FROM memory_records"));
    // Updating the broken row makes the database handle its data a second time, now on an existing
    // row.
    ASSERT_TRUE(db_.run("UPDATE memory_records SET title = 'still broken' WHERE memory_id = 'profile_fact:broken'"));
    // The limit of 12 has room for both records, so the broken one can be absent only because it
    // was filtered out.
    const auto facts = list_newest_profile_fact_records(db_, 12);
    ASSERT_TRUE(facts) << facts.error();
    ASSERT_EQ(facts->size(), 1u);
    EXPECT_EQ(facts->front().memory_id, fact.memory_id);
}

}  // namespace
}  // namespace orvel
