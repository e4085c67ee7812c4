#include "memory/session/memory_search_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/migration_ledger.h"
#include "memory/cipher/memory_field_cipher.h"
#include "memory/migrations/memory_schema_versions.h"
#include "memory/node/memory_record_search.h"
#include "memory/session/identity_documents.h"
#include "memory/session/memory_command_bodies.h"
#include "memory/store/memory_sensitive_records.h"
#include "memory_record_fixture.h"
#include "memory_session_fixture.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {

MemoryRecord entity_record(int index) {
    auto record = testing::sample_memory_record();
    record.memory_id = fmt::format("entity.{:05}", index);
    record.title = fmt::format("Person {:05}", index);
    record.markdown = "A person the user knows.";
    record.data = nlohmann::json{{"type", "entity"}};
    record.event_id = "event." + record.memory_id;
    record.updated_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", index / 60 % 60, index % 60);
    record.hlc.wall_time = record.updated_at;
    return record;
}

// The store as the build before the search text's new case rule left it: the
// ledger at version 7 and every record's search rows made.
void write_previous_build_store(const std::filesystem::path& path, int records) {
    std::filesystem::create_directories(path.parent_path());
    auto db = db::Connection::open(path).value();
    ASSERT_TRUE(db.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;"));
    MigrationLedger ledger(db, "memory_schema_migrations", "memory");
    ASSERT_TRUE(ledger.ensure_table());
    const std::string_view versions[] = {memory_schema_version_1, memory_schema_version_2, memory_schema_version_3,
                                         memory_schema_version_4, memory_schema_version_5, memory_schema_version_6,
                                         memory_schema_version_7};
    for (std::int64_t version = 1; version <= 7; ++version)
        ASSERT_TRUE(ledger.apply_step({.version = version, .sql = versions[version - 1]}));
    ASSERT_TRUE(db::ensure_column(db, "memory_receipts", "proof_authority", memory_receipts_proof_authority_column,
                                  db::ColumnErrorText::database_only));
    ASSERT_TRUE(db.execute(memory_legacy_claim_state_table));
    for (int i = 1; i <= records; ++i) ASSERT_TRUE(write_memory_record_to_store(db, std::nullopt, entity_record(i)));
    ASSERT_TRUE(refresh_memory_record_search(db));
}

MemoryQuery person_query() { return read_memory_query({{"query", "Person"}, {"limit", 500}}).value(); }

std::int64_t indexed_texts(const std::filesystem::path& path) {
    auto db = db::Connection::open(path).value();
    return db.query_scalar<std::int64_t>("SELECT count(*) FROM memory_record_search_text").value();
}

// A pause the rebuild waits at between its first and second batch, until released.
struct RebuildPause {
    std::promise<void> reached;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    void install(MemoryCommandState& state) {
        state.search_rebuild.between_batches = [this](std::uint64_t batches_done) {
            if (batches_done != 1) return;
            reached.set_value();
            release.wait();
        };
    }
};

constexpr int upgraded_records = 400;

TEST(MemorySearchRebuild, RunsInTheBackgroundWhileCommandsGoOnAndSearchesSayItIsNotDone) {
    testing::MemorySessionFixture memory;
    const auto store = memory.root() / "system" / "memory" / "accounts" / "account.42" / "orvel.db";
    write_previous_build_store(store, upgraded_records);
    RebuildPause pause;
    pause.install(*memory.state);

    // The upgrade at sign-in queues every record, and the sign-in does not wait for their rows.
    ASSERT_TRUE(memory.sign_in(42));
    ASSERT_TRUE(is_memory_search_rebuild_running_for_testing(*memory.state));
    pause.reached.get_future().wait();

    // Mid-way, with the rebuild paused: a memory write, a document save and an
    // exclusive account frame all go through.
    auto mutation = MemoryRecordMutation_deserialize_value(
                        testing::standard_memory_mutation("Person 99999 written meanwhile", "task.meanwhile"))
                        .value();
    auto written = write_memory_record(*memory.state, std::move(mutation));
    ASSERT_TRUE(written) << written.error();
    const auto document = load_or_seed_quarn_document(*memory.state);
    ASSERT_TRUE(document) << document.error();
    ASSERT_TRUE(write_quarn_document(*memory.state, "Saved during the rebuild.", document->revision));
    ASSERT_TRUE(memory.transition_lock().lock());

    // A search answers at once from what is indexed, and says the rest is coming.
    const auto partial = query_memory_records(*memory.state, person_query());
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_TRUE(partial->index_rebuilding);
    EXPECT_GT(partial->total, 0u);
    EXPECT_LT(partial->total, static_cast<std::uint64_t>(upgraded_records));
    EXPECT_EQ(static_cast<std::int64_t>(partial->total), indexed_texts(store));
    EXPECT_TRUE(is_memory_search_rebuild_running_for_testing(*memory.state));
    EXPECT_NE(MemoryQueryPage_write_json(*partial).find(R"("indexRebuilding":true)"), std::string::npos);

    pause.released.set_value();
    wait_for_memory_search_rebuild_for_testing(*memory.state);
    // Whole afterwards, the record written meanwhile included.
    const auto whole = query_memory_records(*memory.state, person_query());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->index_rebuilding);
    EXPECT_EQ(whole->total, static_cast<std::uint64_t>(upgraded_records + 1));
    const auto found = std::ranges::find(whole->nodes, std::string("task.meanwhile"), &MemoryNodeGraphNode::node_id);
    EXPECT_NE(found, whole->nodes.end());
    EXPECT_NE(MemoryQueryPage_write_json(*whole).find(R"("indexRebuilding":false)"), std::string::npos);
}

// The upgrade's writes are in the store file itself once the session takes
// commands: left in the write-ahead log, the rebuild's first commit copied them
// over holding the write lock, and the first save after the start waited for it.
TEST(MemorySearchRebuild, TheUpgradesWritesAreCheckpointedBeforeTheSessionTakesCommands) {
    testing::MemorySessionFixture memory;
    const auto store = memory.root() / "system" / "memory" / "accounts" / "account.42" / "orvel.db";
    write_previous_build_store(store, upgraded_records);
    RebuildPause pause;
    pause.install(*memory.state);
    ASSERT_TRUE(memory.sign_in(42));
    pause.reached.get_future().wait();

    // The store file alone, without its log: what a checkpoint has copied into it.
    const auto alone = memory.root() / "store-file-alone.db";
    std::filesystem::copy_file(store, alone);
    {
        auto db = db::Connection::open(alone).value();
        EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT max(version) FROM memory_schema_migrations").value(), 8);
        EXPECT_GE(db.query_scalar<std::int64_t>("SELECT count(*) FROM memory_record_search_queue").value(),
                  upgraded_records - static_cast<std::int64_t>(memory_search_refresh_batch));
    }
    pause.released.set_value();
    wait_for_memory_search_rebuild_for_testing(*memory.state);
}

// A batch grows while it holds the store less than the target and shrinks once it
// holds it well past it. Most of a small batch's time is its commit, the same for
// one record as for many: a batch of one that took most of the target still grows.
TEST(MemorySearchRebuild, BatchSizesFollowTheTimeTheLastOneHeldTheStore) {
    using std::chrono::microseconds;
    const struct {
        std::size_t size;
        microseconds held;
        std::size_t next;
    } cases[] = {
        {1, microseconds(2500), 2},      // one record and its commit, under the target
        {8, microseconds(1000), 16},
        {16, microseconds(4000), 16},    // between the target and twice it: kept
        {64, microseconds(10000), 32},   // past twice the target: halved
        {64, microseconds(60000), 3},    // far past (a cold store): cut in proportion
        {1, microseconds(60000), 1},
        {256, microseconds(100), memory_search_refresh_batch},
        {0, microseconds(100), 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_memory_search_batch_size(c.size, c.held), c.next) << c.size << " records in " << c.held.count() << " us";
}

TEST(MemorySearchRebuild, AFewRecordsJustWrittenAreFoundByTheNextSearch) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    for (int i = 0; i < 3; ++i) {
        auto mutation = MemoryRecordMutation_deserialize_value(
                            testing::standard_memory_mutation(fmt::format("Garage shelf {}", i)))
                            .value();
        ASSERT_TRUE(write_memory_record(*memory.state, std::move(mutation)));
    }
    const auto page = query_memory_records(*memory.state, read_memory_query({{"query", "garage"}}).value());
    ASSERT_TRUE(page) << page.error();
    EXPECT_FALSE(page->index_rebuilding);
    EXPECT_EQ(page->total, 3u);
    EXPECT_FALSE(is_memory_search_rebuild_running_for_testing(*memory.state));
}

TEST(MemorySearchRebuild, EndsWithTheSessionItBelongsTo) {
    testing::MemorySessionFixture memory;
    const auto store = memory.root() / "system" / "memory" / "accounts" / "account.42" / "orvel.db";
    write_previous_build_store(store, upgraded_records);
    RebuildPause pause;
    pause.install(*memory.state);
    ASSERT_TRUE(memory.sign_in(42));
    pause.reached.get_future().wait();
    // A sign-out between two batches: the next one finds no session and the rebuild ends.
    ASSERT_TRUE(memory.sign_out());
    pause.released.set_value();
    wait_for_memory_search_rebuild_for_testing(*memory.state);
    EXPECT_LT(indexed_texts(store), upgraded_records);
    // The next sign-in takes it up again.
    memory.state->search_rebuild.between_batches = nullptr;
    ASSERT_TRUE(memory.sign_in(42));
    wait_for_memory_search_rebuild_for_testing(*memory.state);
    EXPECT_EQ(indexed_texts(store), upgraded_records);
}

MemoryFieldCipher test_cipher() {
    MemoryFieldCipher cipher;
    cipher.key.fill(9);
    cipher.key_id = "key.memory.fields.000000000000000000000001";
    return cipher;
}

class SealedMemorySearch : public testing::MemoryDatabaseTest {
protected:
    // Every text the search rows hold, one line per row.
    std::string indexed_text() {
        auto line = [](const db::Statement& row) { return row.column_text(0); };
        const auto texts = db_.query_all("SELECT title || '|' || body || '|' || tags || '|' || node_type || '|' || "
                                         "provenance FROM memory_record_search_text",
                                         line);
        const auto rows =
            db_.query_all("SELECT memory_id || '|' || memory_class || '|' || label FROM memory_record_search", line);
        std::string out;
        for (const auto& found : {texts.value(), rows.value()})
            for (const auto& text : found) out += text + "\n";
        return out;
    }
};

TEST_F(SealedMemorySearch, TheIndexHoldsNothingARecordKeepsSealedBeforeOrAfterARebuild) {
    auto sealed = testing::sample_memory_record();
    sealed.memory_id = "memory.sealed";
    sealed.field_classification = MemoryFieldClassification::sensitive;
    sealed.title = "Diagnosis zebra-orchid";
    sealed.markdown = "Seen by doctor marigold-quartz";
    sealed.data = {{"type", "document"}, {"note", "plaintext-lantern-7731"}};
    sealed.tags = {"health-heron"};
    sealed.project_id = "project.saffron-kite";
    ASSERT_TRUE(write_sensitive_memory_record(db_, std::nullopt, sealed, test_cipher()));
    auto open = entity_record(1);
    open.title = "Entity beside the sealed one";
    ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, open));
    const char* sealed_words[] = {"zebra-orchid", "marigold-quartz", "plaintext-lantern", "health-heron",
                                  "saffron-kite", "Diagnosis", "doctor"};

    auto expect_nothing_sealed = [&](const char* when) {
        const auto text = indexed_text();
        // Both records have their rows: the sealed one by its placeholder alone.
        EXPECT_NE(text.find("memory.sealed"), std::string::npos) << when;
        EXPECT_NE(text.find("Entity beside the sealed one"), std::string::npos) << when;
        for (const auto* word : sealed_words) {
            EXPECT_EQ(text.find(word), std::string::npos) << when << ": " << word;
            const auto page = read_indexed_memory_records(db_, read_memory_query({{"query", word}}).value());
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->total, 0u) << when << ": " << word;
        }
    };
    ASSERT_TRUE(refresh_memory_record_search(db_));
    expect_nothing_sealed("indexed as written");
    // The upgrade's own drop and requeue, then a rebuild.
    ASSERT_TRUE(db_.execute(memory_schema_version_8));
    ASSERT_EQ(count("memory_record_search_text"), 0);
    ASSERT_TRUE(refresh_memory_record_search(db_));
    expect_nothing_sealed("rebuilt");
}

}  // namespace
}  // namespace orvel
