#include "ombrel/crypto/sealed_value_proof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64url.h"
#include "fixtures/temp_folder.h"
#include "platform/credential_store.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/crypto/protected_envelope.h"

namespace orvel {
namespace {

constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kRangeRows = 16;
constexpr std::string_view kTables[] = {"first_values", "second_values"};

// Two tables of rows in a file database, each row "ok" or "bad"; the walks count
// the rows and refuse a bad one by its table and id, as a store's check would.
class SealedValueProof : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Connection::open(folder_.path() / "proof.db");
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
        ASSERT_TRUE(db_.execute("PRAGMA journal_mode = WAL"));
        for (const auto table : kTables)
            ASSERT_TRUE(db_.execute("CREATE TABLE " + std::string(table) + " (owner TEXT NOT NULL, id TEXT NOT NULL, "
                                    "value TEXT)"));
        for (std::size_t index = 0; index < std::size(kTables); ++index) {
            const std::string_view table = kTables[index];
            walks_[index] = SealedTableWalk{
                .table = table, .owner_column = "owner", .id_column = "id", .value_column = "value",
                .plain_count = "value IS NULL",
                .check = [table](const SealedProofRow& row, SealedValueOpener&, SealedProofCounts& counts) -> Status {
                    if (!row.value) return {};
                    if (*row.value == "bad") return fail(std::string(table) + " refused " + std::string(row.id));
                    ++counts.protected_count;
                    return {};
                }};
        }
    }

    // Rows with the given rowids, in order, each id naming its place.
    void fill(std::string_view table, const std::vector<std::int64_t>& rowids) {
        ASSERT_TRUE(db_.execute("DELETE FROM " + std::string(table)));
        ASSERT_TRUE(db_.execute("BEGIN"));
        for (std::size_t place = 0; place < rowids.size(); ++place)
            ASSERT_TRUE(db_.run("INSERT INTO " + std::string(table) + " (rowid, owner, id, value) VALUES (?1, "
                                "'account.7', ?2, ?3)",
                                rowids[place], "row." + std::to_string(place),
                                place % 97 == 5 ? std::nullopt : std::optional<std::string>("ok")));
        ASSERT_TRUE(db_.execute("COMMIT"));
    }
    void mark_bad(std::string_view table, std::size_t place) {
        ASSERT_TRUE(db_.run("UPDATE " + std::string(table) + " SET value = 'bad' WHERE id = ?1",
                            "row." + std::to_string(place)));
    }

    struct Proven {
        std::string answer;            // the counts, or the failure
        std::int64_t ranges = 0;       // ranges whose rows all passed
        std::int64_t most_held = 0;    // the most rows one of them held
    };
    Proven prove(unsigned threads, std::function<void(std::int64_t)> watch = {}) {
        Proven proven;
        std::mutex mutex;
        SealedProofOptions options{.threads = threads, .range_rows = kRangeRows};
        options.after_range = [&](std::int64_t rows) {
            {
                std::lock_guard lock(mutex);
                ++proven.ranges;
                proven.most_held = std::max(proven.most_held, rows);
            }
            if (watch) watch(rows);
        };
        ContinuityDataKeyStore keys(credentials_);
        auto counts = prove_sealed_values(db_, keys, walks_, options);
        proven.answer = counts ? std::to_string(counts->protected_count) + " sealed, " +
                                     std::to_string(counts->plaintext_count) + " plain"
                               : counts.error();
        return proven;
    }

    testing::TempFolder folder_{"orvel-sealed-proof"};
    db::Connection db_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    std::array<SealedTableWalk, std::size(kTables)> walks_;
};

// `count` rowids from `first` on, `step` apart (which may pass beyond a signed sum).
std::vector<std::int64_t> rowids_from(std::int64_t first, std::int64_t count, std::int64_t step = 1) {
    std::vector<std::int64_t> rowids;
    for (std::int64_t index = 0; index < count; ++index)
        rowids.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(first) +
                                                   static_cast<std::uint64_t>(index) * static_cast<std::uint64_t>(step)));
    return rowids;
}

// Whatever the rowids (dense, one far out, both extremes, all negative, gaps,
// spread over the whole range), every row is proven on any number of threads,
// with the counts of the same rows numbered densely, no range holding more rows
// than the bound, and on one thread as many ranges. A failure among them is the
// first in the order of the tables and of the rows, whichever thread met it.
TEST_F(SealedValueProof, EveryRowIsProvenWhateverItsRowidAsDenseRowsAre) {
    constexpr std::int64_t rows = 1000;
    const auto with_ends = [](std::vector<std::int64_t> middle, std::int64_t least, std::int64_t most) {
        middle.insert(middle.begin(), least);
        middle.push_back(most);
        return middle;
    };
    struct Layout {
        std::string name;
        std::vector<std::int64_t> rowids;
    };
    auto far_out = rowids_from(1, rows - 1);
    far_out.push_back(std::int64_t{1} << 40);
    const Layout layouts[] = {
        {"dense", rowids_from(1, rows)},
        {"one row at 2^40", far_out},
        {"the extremes -(2^63-1) and 2^63-1", with_ends(rowids_from(1, rows - 2), -kMost, kMost)},
        {"the least rowid and the most", with_ends(rowids_from(-499, rows - 2), kLeast, kMost)},
        {"all negative", rowids_from(-rows, rows)},
        {"gaps of a million", rowids_from(7, rows, 1'000'003)},
        {"spread over every rowid", rowids_from(kLeast, rows, kMost / rows * 2)},
    };
    std::map<unsigned, Proven> dense;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        for (const auto table : kTables) fill(table, layout.rowids);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            const Proven proven = prove(threads);
            if (!dense.contains(threads)) dense[threads] = proven;
            EXPECT_EQ(proven.answer, "1978 sealed, 22 plain");
            EXPECT_LE(proven.most_held, kRangeRows);
            // One thread reads on from the last row read: the rows alone set the work.
            if (threads == 1) {
                EXPECT_EQ(proven.ranges, dense[threads].ranges);
            }
        }
        // A late bad row and an earlier one in the first table, and one in the second.
        mark_bad(kTables[0], 700);
        mark_bad(kTables[0], 300);
        mark_bad(kTables[1], 2);
        for (const unsigned threads : {1u, 2u, 3u, 8u})
            EXPECT_EQ(prove(threads).answer, "first_values refused row.300") << threads;
    }
}

// Two walks over two columns of one table: read in one pass, counted as two
// walks, and a failure is still the first in the walks' order, then the rows'
// (a bad value in the first column, however late, before one early in the second).
TEST_F(SealedValueProof, TwoColumnsOfOneTableAreProvenAsTwoWalks) {
    ASSERT_TRUE(db_.execute("CREATE TABLE both_values (owner TEXT NOT NULL, id TEXT NOT NULL, value TEXT, "
                            "second TEXT)"));
    ASSERT_TRUE(db_.execute("BEGIN"));
    for (int place = 0; place < 1000; ++place)
        ASSERT_TRUE(db_.run("INSERT INTO both_values (owner, id, value, second) VALUES ('account.7', ?1, ?2, ?3)",
                            "row." + std::to_string(place),
                            place % 97 == 5 ? std::nullopt : std::optional<std::string>("ok"),
                            place % 89 == 3 ? std::nullopt : std::optional<std::string>("ok")));
    ASSERT_TRUE(db_.execute("COMMIT"));
    std::array<SealedTableWalk, 2> walks;
    for (std::size_t index = 0; index < walks.size(); ++index) {
        const std::string_view column = index == 0 ? "value" : "second";
        walks[index] = SealedTableWalk{
            .table = "both_values", .owner_column = "owner", .id_column = "id", .value_column = column,
            .plain_count = std::string(column) + " IS NULL",
            .check = [column](const SealedProofRow& row, SealedValueOpener&, SealedProofCounts& counts) -> Status {
                if (!row.value) return {};
                if (*row.value != "ok") return fail(std::string(column) + " refused " + std::string(row.id));
                ++counts.protected_count;
                return {};
            }};
    }
    const auto prove_both = [&](unsigned threads) {
        ContinuityDataKeyStore keys(credentials_);
        auto counts = prove_sealed_values(db_, keys, walks, {.threads = threads, .range_rows = kRangeRows});
        return counts ? std::to_string(counts->protected_count) + " sealed, " +
                            std::to_string(counts->plaintext_count) + " plain"
                      : counts.error();
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, int>> bad;  // column, row
        std::string answer;
    };
    const Case cases[] = {
        {"none bad", {}, "1977 sealed, 23 plain"},
        {"one in the second column", {{"second", 2}}, "second refused row.2"},
        {"two in the second column", {{"second", 600}, {"second", 40}}, "second refused row.40"},
        {"a late one in the first column after an early one in the second",
         {{"second", 2}, {"value", 700}},
         "value refused row.700"},
        {"one in each column of the same row", {{"second", 300}, {"value", 300}}, "value refused row.300"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(db_.execute("UPDATE both_values SET value = CASE WHEN value IS NULL THEN NULL ELSE 'ok' END, "
                                "second = CASE WHEN second IS NULL THEN NULL ELSE 'ok' END"));
        for (const auto& [column, place] : each.bad)
            ASSERT_TRUE(db_.run("UPDATE both_values SET " + column + " = 'bad' WHERE id = ?1",
                                "row." + std::to_string(place)));
        for (const unsigned threads : {1u, 2u, 3u, 8u}) EXPECT_EQ(prove_both(threads), each.answer) << threads;
    }
}

// The proof on several connections holds no lock a writer waits for: a writer
// with no patience commits while the proof is paused between ranges and the
// other threads go on, and the proof answers for the moment it began, with
// neither the added row (which it would refuse) nor the loss of the deleted one.
// The next proof sees the commit.
TEST_F(SealedValueProof, AWriterCommitsBesideAProofOnSeveralConnections) {
    for (const auto table : kTables) fill(table, rowids_from(1, 1000));
    const std::string before = prove(3).answer;
    ASSERT_EQ(before, "1978 sealed, 22 plain");

    auto writer = db::Connection::open(folder_.path() / "proof.db");
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->set_busy_timeout(0));
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> paused{false};
    Status written = fail("nothing written");
    bool committed = false;
    // Per thread, its ranges checked since the commit; its second was read after it.
    std::map<std::thread::id, int> since_commit;
    int ranges_after_commit = 0;
    const auto watch = [&](std::int64_t) {
        if (!paused.exchange(true)) {
            // The first thread through, between two of its ranges: the write, then
            // a wait until another thread has read a range after it (bounded only
            // so that a fault cannot hang the suite).
            Status done = writer->execute(
                "BEGIN; INSERT INTO first_values (rowid, owner, id, value) VALUES (5000, 'account.7', 'row.new', "
                "'bad'); DELETE FROM second_values WHERE id = 'row.10'; COMMIT;");
            std::unique_lock lock(mutex);
            written = done;
            committed = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return ranges_after_commit > 0; });
            return;
        }
        std::unique_lock lock(mutex);
        if (!committed) {
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return committed; });
            return;
        }
        if (++since_commit[std::this_thread::get_id()] == 2) ++ranges_after_commit;
        changed.notify_all();
    };
    const Proven during = prove(3, watch);
    EXPECT_TRUE(written) << written.error();
    EXPECT_GT(ranges_after_commit, 0) << "no other thread went on while one was paused";
    EXPECT_EQ(during.answer, before);
    EXPECT_EQ(prove(3).answer, "first_values refused row.new");
    EXPECT_EQ(prove(1).answer, "first_values refused row.new");
}

// The proof's connections are kept for the next proof on their file, and only
// for that file: a database put in its place (a workspace restored from a
// backup) is read as it is, never through a connection to the one before.
TEST_F(SealedValueProof, AProofAfterItsFileWasReplacedReadsTheNewFile) {
    for (const auto table : kTables) fill(table, rowids_from(1, 1000));
    ASSERT_EQ(prove(3).answer, "1978 sealed, 22 plain");

    const auto path = folder_.path() / "proof.db";
    const auto replacement = folder_.path() / "replacement.db";
    {
        auto other = db::Connection::open(replacement);
        ASSERT_TRUE(other) << other.error();
        for (const auto table : kTables)
            ASSERT_TRUE(other->execute("CREATE TABLE " + std::string(table) +
                                       " (owner TEXT NOT NULL, id TEXT NOT NULL, value TEXT)"));
        ASSERT_TRUE(other->execute("INSERT INTO first_values (owner, id, value) VALUES ('account.7', 'row.0', 'ok'), "
                                   "('account.7', 'row.1', 'bad')"));
    }
    ASSERT_TRUE(db_.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    db_ = db::Connection();
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    std::filesystem::rename(replacement, path);
    auto reopened = db::Connection::open(path);
    ASSERT_TRUE(reopened) << reopened.error();
    db_ = std::move(*reopened);
    EXPECT_EQ(prove(3).answer, "first_values refused row.1");
    EXPECT_EQ(prove(1).answer, "first_values refused row.1");
}

// The resident memory of this process now, in bytes.
std::int64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// What a proof holds follows the rows it reads, not the store: over values far
// larger than its ranges, on one thread and on several, the process grows by a
// small part of the file while it reads (once mapped whole, it grew by all of it).
TEST_F(SealedValueProof, TheMemoryAProofHoldsFollowsItsRangesNotTheStore) {
    constexpr std::int64_t rows = 4000;
    constexpr std::size_t value_size = 8192;
    ASSERT_TRUE(db_.execute("BEGIN"));
    for (std::int64_t row = 0; row < rows; ++row)
        ASSERT_TRUE(db_.run("INSERT INTO first_values (owner, id, value) VALUES ('account.7', ?1, ?2)",
                            "row." + std::to_string(row), std::string(value_size, static_cast<char>('a' + row % 26))));
    ASSERT_TRUE(db_.execute("COMMIT"));
    constexpr std::int64_t stored = rows * static_cast<std::int64_t>(value_size);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const std::int64_t before = resident_bytes();
        std::atomic<std::int64_t> most{before};
        const Proven proven = prove(threads, [&](std::int64_t) {
            const std::int64_t now = resident_bytes();
            for (std::int64_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
        });
        EXPECT_EQ(proven.answer, std::to_string(rows) + " sealed, 0 plain");
        EXPECT_LT(most.load() - before, stored / 4) << "of " << stored << " bytes stored";
    }
}

// A binding of views opens exactly what open() opens under the binding it
// names, and refuses what that refuses: every member that differs from the
// sealed value's, an account that is not canonical, a member holding a zero byte.
TEST(SealedValueOpenerBinding, ABindingOfViewsOpensWhatTheBindingItNamesOpens) {
    testing::TempFolder folder{"orvel-sealed-binding"};
    auto opened = db::Connection::open(folder.path() / "values.db");
    ASSERT_TRUE(opened) << opened.error();
    auto& db = *opened;
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore keys(credentials);
    const ProtectedFieldBinding sealed_for{.account_ref = "account.7", .scope = "continuity", .record_id = "rec.1",
                                           .domain = "quarn.message", .revision = 1, .device_id = "quarn",
                                           .field = "payload"};
    auto value = seal_field_at_rest(db, keys, sealed_for, R"({"content":"hello"})");
    ASSERT_TRUE(value) << value.error();

    using Change = std::function<void(SealedValueBinding&)>;
    const std::string nul("pay\0load", 8);
    const std::map<std::string, Change> cases = {
        {"the same", [](SealedValueBinding&) {}},
        {"another account", [](SealedValueBinding& b) { b.account_ref = "account.8"; }},
        {"an account not canonical", [](SealedValueBinding& b) { b.account_ref = "account.07"; }},
        {"another scope", [](SealedValueBinding& b) { b.scope = "local"; }},
        {"another record", [](SealedValueBinding& b) { b.record_id = "rec.2"; }},
        {"another domain", [](SealedValueBinding& b) { b.domain = "quarn.run"; }},
        {"another revision", [](SealedValueBinding& b) { b.revision = 2; }},
        {"another device", [](SealedValueBinding& b) { b.device_id = "phone"; }},
        {"another field", [](SealedValueBinding& b) { b.field = "title"; }},
        {"a zero byte in a member", [&nul](SealedValueBinding& b) { b.field = nul; }},
    };
    ASSERT_TRUE(db.execute("CREATE TABLE t (owner TEXT NOT NULL, id TEXT NOT NULL, value TEXT)"));
    for (const auto& [name, change] : cases)
        ASSERT_TRUE(db.run("INSERT INTO t (owner, id, value) VALUES ('account.7', ?1, ?2)", name, *value));

    std::map<std::string, std::pair<std::string, std::string>> opened_as;  // by open(), by open_bound()
    const auto answer = [](const Result<std::string_view>& plaintext) {
        return plaintext ? "opened " + std::string(*plaintext) : "refused " + plaintext.error();
    };
    const SealedTableWalk walks[] = {
        {.table = "t", .owner_column = "owner", .id_column = "id", .value_column = "value",
         .check = [&](const SealedProofRow& row, SealedValueOpener& opener, SealedProofCounts&) -> Status {
             SealedValueBinding binding{.account_ref = "account.7", .scope = "continuity", .record_id = "rec.1",
                                        .domain = "quarn.message", .revision = 1, .device_id = "quarn",
                                        .field = "payload"};
             cases.at(std::string(row.id))(binding);
             const ProtectedFieldBinding named{.account_ref = std::string(binding.account_ref),
                                               .scope = std::string(binding.scope),
                                               .record_id = std::string(binding.record_id),
                                               .domain = std::string(binding.domain), .revision = binding.revision,
                                               .device_id = std::string(binding.device_id),
                                               .field = std::string(binding.field)};
             auto& both = opened_as[std::string(row.id)];
             both.first = answer(opener.open(*row.value, named));
             both.second = answer(opener.open_bound(*row.value, binding));
             return {};
         }}};
    ASSERT_TRUE(prove_sealed_values(db, keys, walks, {.threads = 1}));
    ASSERT_EQ(opened_as.size(), cases.size());
    for (const auto& [name, both] : opened_as) {
        SCOPED_TRACE(name);
        EXPECT_EQ(both.second, both.first);
        EXPECT_EQ(both.first.starts_with("opened "), name == "the same") << both.first;
    }
    EXPECT_EQ(opened_as.at("the same").second, R"(opened {"content":"hello"})");
}

// One opener keeps its cipher context and its rooms from value to value: a
// value tampered with anywhere is refused with the text the one-off open gives
// it, and the good value after each refusal still opens to its own plaintext,
// whatever the refused one left behind (a tag set, a nonce, a longer text).
TEST(SealedValueOpenerReuse, ATamperedValueIsRefusedAsAloneAndTheNextValueStillOpens) {
    testing::TempFolder folder{"orvel-sealed-reuse"};
    auto opened = db::Connection::open(folder.path() / "values.db");
    ASSERT_TRUE(opened) << opened.error();
    auto& db = *opened;
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore keys(credentials);
    const ProtectedFieldBinding binding{.account_ref = "account.7", .scope = "continuity", .record_id = "rec.1",
                                        .domain = "quarn.message", .revision = 1, .device_id = "quarn",
                                        .field = "payload"};
    const SealedValueBinding views{.account_ref = "account.7", .scope = "continuity", .record_id = "rec.1",
                                   .domain = "quarn.message", .revision = 1, .device_id = "quarn", .field = "payload"};
    const auto seal = [&](std::string_view plaintext) {
        auto value = seal_field_at_rest(db, keys, binding, plaintext);
        EXPECT_TRUE(value) << value.error();
        return value.value_or("");
    };

    // The stored text with its nonce and ciphertext (its tag last) changed as
    // bytes, then members of its envelope changed as they are written.
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string name;
        std::function<void(Bytes& nonce, Bytes& sealed)> bytes = [](Bytes&, Bytes&) {};
        std::function<void(ProtectedEnvelope&)> members = [](ProtectedEnvelope&) {};
    };
    const auto tampered = [](const std::string& text, const Case& change) {
        auto envelope = read_protected_envelope_text(text);
        EXPECT_TRUE(envelope) << envelope.error();
        auto nonce = base64url_decode(envelope->nonce).value_or(Bytes{});
        auto sealed = base64url_decode(envelope->ciphertext).value_or(Bytes{});
        change.bytes(nonce, sealed);
        envelope->nonce = base64url_encode(nonce);
        envelope->ciphertext = base64url_encode(sealed);
        change.members(*envelope);
        return write_protected_envelope_text(*envelope);
    };
    const std::string long_value = seal(std::string(300, 'x'));
    const std::vector<Case> cases = {
        {.name = "the tag's last byte", .bytes = [](Bytes&, Bytes& sealed) { sealed.back() ^= 0x01; }},
        {.name = "the ciphertext's first byte", .bytes = [](Bytes&, Bytes& sealed) { sealed.front() ^= 0x80; }},
        {.name = "a nonce byte", .bytes = [](Bytes& nonce, Bytes&) { nonce[5] ^= 0x10; }},
        {.name = "a nonce a byte short", .bytes = [](Bytes& nonce, Bytes&) { nonce.pop_back(); }},
        {.name = "a ciphertext shorter than a tag", .bytes = [](Bytes&, Bytes& sealed) { sealed.resize(9); }},
        {.name = "another key id", .members = [](ProtectedEnvelope& e) { e.key_id = "continuity-key-none"; }},
        {.name = "a ciphertext not base64url", .members = [](ProtectedEnvelope& e) { e.ciphertext = "AAAA!AAA"; }},
        {.name = "another bound record", .members = [](ProtectedEnvelope& e) { e.record_id = "rec.2"; }},
    };

    // Each bad value (made from a long one, so a stale plaintext would show)
    // comes before a good one of its own plaintext, on one opener in rowid order.
    ASSERT_TRUE(db.execute("CREATE TABLE t (owner TEXT NOT NULL, id TEXT NOT NULL, value TEXT)"));
    std::map<std::string, std::string> alone;  // the one-off open's answer, by row id
    const auto answer = [](const auto& plaintext) {
        return plaintext ? "opened " + std::string(*plaintext) : "refused " + plaintext.error();
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string bad = tampered(long_value, cases[index]);
        const std::string good_plaintext = "good after " + cases[index].name;
        const std::string good = seal(good_plaintext);
        for (const auto& [id, value] : {std::pair{cases[index].name, bad}, std::pair{good_plaintext, good}}) {
            ASSERT_TRUE(db.run("INSERT INTO t (owner, id, value) VALUES ('account.7', ?1, ?2)", id, value));
            alone[id] = answer(open_field_at_rest(db, keys, binding, value));
        }
        EXPECT_EQ(alone.at(good_plaintext), "opened " + good_plaintext);
        EXPECT_TRUE(alone.at(cases[index].name).starts_with("refused ")) << cases[index].name;
    }

    std::vector<std::pair<std::string, std::string>> reused;  // by row id, in the order opened
    const SealedTableWalk walks[] = {
        {.table = "t", .owner_column = "owner", .id_column = "id", .value_column = "value",
         .check = [&](const SealedProofRow& row, SealedValueOpener& opener, SealedProofCounts&) -> Status {
             reused.emplace_back(std::string(row.id), answer(opener.open_bound(*row.value, views)));
             return {};
         }}};
    ASSERT_TRUE(prove_sealed_values(db, keys, walks, {.threads = 1}));
    ASSERT_EQ(reused.size(), 2 * cases.size());
    for (const auto& [id, reused_answer] : reused) {
        SCOPED_TRACE(id);
        EXPECT_EQ(reused_answer, alone.at(id));
    }
}

}  // namespace
}  // namespace orvel
