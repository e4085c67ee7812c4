#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "core/busy_waiters.h"
#include "core/database.h"
#include "core/worker_threads.h"
#include "maintenance/legacy_backup_receipt.h"
#include "maintenance/legacy_database_backup.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The hash as coreutils computes it.
std::string sha256sum(const fs::path& path) {
    const auto out = path.string() + ".sum";
    const std::string command = "sha256sum '" + path.string() + "' > '" + out + "'";
    EXPECT_EQ(testing::run_program({"sh", "-c", command}), 0);
    return bytes_of(out).substr(0, 64);
}

std::string sqlite_cli(const fs::path& db, const std::string& sql) {
    const auto out = db.string() + ".out";
    EXPECT_EQ(testing::run_program({"sh", "-c", "sqlite3 '" + db.string() + "' \"" + sql + "\" > '" + out + "'"}), 0);
    auto text = bytes_of(out);
    fs::remove(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

struct LegacyBackup : ::testing::Test {
    testing::TempFolder temp{"legacy-backup"};
    fs::path root = temp.path() / "ws";
    fs::path db = root / "system" / "orvel.db";
    fs::path folder = root / "system" / "legacy-backups" / "account-authority-v1";
    fs::path snapshot = folder / "orvel.db.sqlite3";
    fs::path receipt = folder / "receipt.json";

    void SetUp() override {
        fs::create_directories(db.parent_path());
        // A database in WAL mode whose last rows are still only in the -wal file.
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(handle,
                               "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('alpha-text-value');"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
                               "INSERT INTO notes SELECT printf('row %d', i) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        writer_ = handle;
    }
    void TearDown() override { sqlite3_close(writer_); }

    sqlite3* writer_ = nullptr;
};

// A poisoned cache lasts for the process, so the case runs in a child of its own.
TEST(LegacyBackupCache, APoisonedCacheRefusesLookupAndRemembering) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::TempFolder root("orvel-backup-cache");
            std::ofstream(root.path() / "snapshot") << "x";
            std::ofstream(root.path() / "receipt") << "{}";
            poison_backup_verification_cache_for_testing();
            const auto found =
                find_cached_backup_verification(root.path(), root.path() / "snapshot", root.path() / "receipt");
            const auto remembered =
                remember_verified_backup(root.path(), root.path() / "snapshot", root.path() / "receipt", {});
            std::fprintf(stderr, "[%s][%s]\n", found ? "ok" : found.error().c_str(),
                         remembered ? "ok" : remembered.error().c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was "
        "attempted: backup verification cache is poisoned\\]\\[workspace_repair_required: pre-migration SQLite "
        "backup is not proven; no schema migration was attempted: backup verification cache is poisoned\\]");
}

TEST_F(LegacyBackup, NoDatabaseCreatesNothing) {
    testing::TempFolder other;
    auto outcome = ensure_legacy_database_backup(other.path());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(fs::exists(other.path() / "system"));
}

TEST_F(LegacyBackup, FirstBackupOfAWalDatabase) {
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    const auto source_sum = sha256sum(db);
    auto outcome = ensure_legacy_database_backup(root);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(*outcome);
    EXPECT_EQ(sha256sum(db), source_sum);
    EXPECT_FALSE(fs::exists(snapshot.string() + "-wal"));
    EXPECT_FALSE(fs::exists(snapshot.string() + "-shm"));
    EXPECT_FALSE(fs::exists(snapshot.string() + ".partial"));
    EXPECT_FALSE(fs::exists(folder / "receipt.json.partial"));
    EXPECT_EQ(sqlite_cli(snapshot, "PRAGMA journal_mode;"), "delete");
    EXPECT_EQ(sqlite_cli(snapshot, "SELECT count(*) FROM notes;"), "2001");
    const auto sum = sha256sum(snapshot);
    struct stat info {};
    ASSERT_EQ(::stat(snapshot.c_str(), &info), 0);
    const auto captured = backup_captured_at(snapshot);
    EXPECT_EQ(bytes_of(receipt), "{\n  \"version\": 1,\n  \"receiptId\": \"legacy-backup.account-authority-v1." + sum +
                                     "\",\n  \"status\": \"complete\",\n  \"sourceDatabase\": \"system/orvel.db\",\n"
                                     "  \"backupFile\": \"orvel.db.sqlite3\",\n  \"sha256\": \"" + sum +
                                     "\",\n  \"byteLength\": " + std::to_string(info.st_size) +
                                     ",\n  \"sqliteIntegrity\": \"ok\",\n  \"capturedAt\": \"" + captured + "\"\n}\n");
    EXPECT_EQ(captured.size(), 24u);

    // Later calls of this process are answered by the cache.
    const auto verifications = legacy_backup_full_verifications_for_testing();
    ASSERT_TRUE(ensure_legacy_database_backup(root.string() + "/"));
    ASSERT_TRUE(ensure_legacy_database_backup(temp.path().string() + "//ws"));
    EXPECT_EQ(legacy_backup_full_verifications_for_testing(), verifications);
}

TEST_F(LegacyBackup, AFlippedByteIsRefusedAndNothingIsTouched) {
    ASSERT_TRUE(ensure_legacy_database_backup(root));
    auto bytes = bytes_of(snapshot);
    const auto at = bytes.find("alpha-text-value");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'A';
    { std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << bytes; }
    const std::array<timespec, 2> later = {timespec{0, UTIME_OMIT}, timespec{1'900'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, snapshot.c_str(), later.data(), 0), 0);
    const auto receipt_before = bytes_of(receipt);
    const auto db_sum = sha256sum(db);
    auto outcome = ensure_legacy_database_backup(root);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was "
              "attempted: the immutable pre-migration backup does not match its receipt");
    EXPECT_EQ(bytes_of(snapshot), bytes);
    EXPECT_EQ(bytes_of(receipt), receipt_before);
    EXPECT_EQ(sha256sum(db), db_sum);
}

// Each start is a process of its own, whose cache knows nothing yet: the
// statement runs in a child, which reports the outcome and how many full
// verifications it ran.
#define EXPECT_START(root, pattern)                                                                          \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            const auto before = legacy_backup_full_verifications_for_testing();                              \
            const auto outcome = ensure_legacy_database_backup(root);                                        \
            std::fprintf(stderr, "[%s][%llu full]\n", outcome ? "proven" : outcome.error().c_str(),          \
                         static_cast<unsigned long long>(legacy_backup_full_verifications_for_testing() -    \
                                                         before));                                           \
            std::exit(0);                                                                                    \
        },                                                                                                   \
        ::testing::ExitedWithCode(0), pattern)

struct FileFacts {
    std::uint64_t inode;
    std::int64_t size;
    timespec modified;
    timespec changed;
};

FileFacts facts_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size), info.st_mtim,
            info.st_ctim};
}

// One byte of the value the fixture stored, changed where it lies: same file,
// same size, and its last-modified time put back with touch -d.
void change_one_byte_keeping_its_time(const fs::path& path) {
    const auto before = facts_of(path);
    const auto bytes = bytes_of(path);
    const auto at = bytes.find("alpha-text-value");
    ASSERT_NE(at, std::string::npos);
    // The kernel stamps change times from a coarse clock: the write comes a tick later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "A", 1, static_cast<off_t>(at)), 1);
    ::close(fd);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "@%lld.%09ld", static_cast<long long>(before.modified.tv_sec),
                  before.modified.tv_nsec);
    ASSERT_EQ(testing::run_program({"touch", "-d", stamp, path.string()}), 0);
    const auto after = facts_of(path);
    ASSERT_EQ(after.inode, before.inode);
    ASSERT_EQ(after.size, before.size);
    ASSERT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    ASSERT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    ASSERT_NE(bytes_of(path), bytes);
}

// The record an earlier build left beside the snapshot, naming the files as they
// are now: nothing reads it any more.
void leave_old_proof_record(const fs::path& folder, const fs::path& snapshot, const fs::path& receipt) {
    const auto identity = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        const auto ns = [](const timespec& at) { return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec; };
        return nlohmann::json{{"changedNs", ns(info.st_ctim)},
                              {"device", static_cast<std::uint64_t>(info.st_dev)},
                              {"inode", static_cast<std::uint64_t>(info.st_ino)},
                              {"modifiedNs", ns(info.st_mtim)},
                              {"size", static_cast<std::uint64_t>(info.st_size)}};
    };
    const auto receipt_id = nlohmann::json::parse(bytes_of(receipt)).at("receiptId");
    std::ofstream(folder / "verification.json", std::ios::trunc)
        << nlohmann::json{{"receipt", identity(receipt)}, {"receiptId", receipt_id}, {"snapshot", identity(snapshot)}}
               .dump();
}

constexpr const char* kDoesNotMatch =
    "\\[workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was attempted: "
    "the immutable pre-migration backup does not match its receipt\\]";

// Every start reads the whole snapshot again: a change that left its size, its
// last-modified time and its file as they were is found at the next start, and
// a record of an earlier proof left on disk spares nothing.
TEST_F(LegacyBackup, EveryStartProvesTheSnapshotInFull) {
    EXPECT_START(root, "\\[proven\\]\\[1 full\\]");
    ASSERT_TRUE(fs::exists(snapshot));
    leave_old_proof_record(folder, snapshot, receipt);
    EXPECT_START(root, "\\[proven\\]\\[1 full\\]");
    EXPECT_START(root, "\\[proven\\]\\[1 full\\]");

    const auto receipt_before = bytes_of(receipt);
    change_one_byte_keeping_its_time(snapshot);
    const auto changed = bytes_of(snapshot);
    leave_old_proof_record(folder, snapshot, receipt);
    EXPECT_START(root, std::string(kDoesNotMatch) + "\\[1 full\\]");
    EXPECT_START(root, std::string(kDoesNotMatch) + "\\[1 full\\]");
    EXPECT_EQ(bytes_of(snapshot), changed);
    EXPECT_EQ(bytes_of(receipt), receipt_before);
}

// Within one process the cache spares the later calls, but only while both
// files are as it proved them: a change that set the time back still moves
// the change time, and a touch alone costs one full verification that passes.
TEST_F(LegacyBackup, TheCacheHoldsOnlyForTheFilesItProved) {
    struct Case {
        std::string name;
        std::function<void()> change;
        bool proven;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, true},
        {"the snapshot's time touched",
         [&] { ASSERT_EQ(testing::run_program({"touch", "-d", "@1900000000.5", snapshot.string()}), 0); }, true},
        {"the receipt written again with the same bytes",
         [&] {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             const auto text = bytes_of(receipt);
             std::ofstream(receipt, std::ios::binary | std::ios::trunc) << text;
         },
         true},
        {"a byte of the snapshot changed and its time set back", [&] { change_one_byte_keeping_its_time(snapshot); },
         false},
    };
    ASSERT_TRUE(ensure_legacy_database_backup(root));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verifications = legacy_backup_full_verifications_for_testing();
        c.change();
        auto outcome = ensure_legacy_database_backup(root);
        ASSERT_EQ(outcome.has_value(), c.proven) << (outcome ? "proven" : outcome.error());
        if (!c.proven) {
            EXPECT_TRUE(outcome.error().ends_with("does not match its receipt"));
        }
        EXPECT_EQ(legacy_backup_full_verifications_for_testing() - verifications,
                  c.name == "nothing changed" ? 0u : 1u);
    }
}

// Every workspace initialisation proves the backup, not only the first of the
// process: the later ones through the cache, so none reads the snapshot again.
TEST_F(LegacyBackup, EveryWorkspaceInitialisationProvesTheBackup) {
    platform::set_credential_store_for_testing(std::make_shared<platform::MemoryCredentialStore>());
    auto first = initialize_workspace(root);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(fs::exists(receipt));
    const auto verifications = legacy_backup_full_verifications_for_testing();
    for (int call = 0; call < 3; ++call) ASSERT_TRUE(initialize_workspace(root));
    EXPECT_EQ(legacy_backup_full_verifications_for_testing(), verifications);

    change_one_byte_keeping_its_time(snapshot);
    auto refused = initialize_workspace(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was "
              "attempted: the immutable pre-migration backup does not match its receipt");
}

// The check and the hash run side by side; their failures read as if they ran in turn.
TEST_F(LegacyBackup, ByteProofsReportTheCheckBeforeTheHash) {
    struct Case {
        std::string name;
        std::string content;  // empty: no file at all
        std::string error_start;
    };
    const Case cases[] = {
        {"no file", "", "backup verification open failed: "},
        {"not a database", std::string(8192, 'x'), "backup integrity check failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = temp.path() / ("proofs-" + std::to_string(&c - cases));
        if (!c.content.empty()) std::ofstream(path, std::ios::binary) << c.content;
        auto proofs = prove_backup_bytes(path);
        ASSERT_FALSE(proofs);
        EXPECT_TRUE(proofs.error().starts_with(std::string(kLegacyBackupNotProven) + c.error_start)) << proofs.error();
    }
    ASSERT_TRUE(ensure_legacy_database_backup(root));
    auto proofs = prove_backup_bytes(snapshot);
    ASSERT_TRUE(proofs) << proofs.error();
    EXPECT_EQ(proofs->integrity, "ok");
    EXPECT_EQ(proofs->digest, sha256sum(snapshot));
}

TEST_F(LegacyBackup, MissingReceiptIsRewrittenMissingSnapshotIsAnError) {
    ASSERT_TRUE(ensure_legacy_database_backup(root));
    const auto first = bytes_of(receipt);
    fs::remove(receipt);
    auto rewritten = ensure_legacy_database_backup(root);
    ASSERT_TRUE(rewritten) << rewritten.error();
    EXPECT_EQ(bytes_of(receipt), first);  // capturedAt is again the snapshot's mtime

    fs::remove(snapshot);
    for (int call = 0; call < 2; ++call) {
        auto outcome = ensure_legacy_database_backup(root);
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().ends_with("the immutable backup receipt exists but its SQLite snapshot is missing"));
        EXPECT_FALSE(fs::exists(snapshot));
    }
}

TEST_F(LegacyBackup, ReceiptVariants) {
    ASSERT_TRUE(ensure_legacy_database_backup(root));
    const auto original = bytes_of(receipt);
    const auto sum = sha256sum(snapshot);
    std::string upper = sum;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const auto captured_line = original.substr(original.find(",\n  \"capturedAt\""));
    struct Case {
        std::string text;
        std::string expected_end;  // empty: passes
    };
    const std::vector<Case> cases = {
        {replace(original, "\"sha256\": \"" + sum, "\"sha256\": \"" + upper), "does not match its receipt"},
        {replace(original, "v1." + sum, "v1." + sum.substr(0, 63) + (sum[63] == '0' ? "1" : "0")),
         "does not match its receipt"},
        {replace(original, "\"status\"", "\"extra\": [1],\n  \"status\""), ""},
        {replace(original, "\"capturedAt\": \"", "\"capturedAt\": \"1999"), ""},
        {replace(original, captured_line, "\n}\n"), "backup receipt is invalid: missing field `capturedAt`"},
        {replace(replace(original, "\n  ", ""), "\n  ", ""), ""},
    };
    long stamp = 1'800'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        { std::ofstream(receipt, std::ios::binary | std::ios::trunc) << c.text; }
        // Kernel timestamps are coarse: a distinct mtime makes the cache look again.
        const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{++stamp, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, receipt.c_str(), times.data(), 0), 0);
        auto outcome = ensure_legacy_database_backup(root);
        if (c.expected_end.empty()) {
            EXPECT_TRUE(outcome) << outcome.error();
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_NE(outcome.error().find(c.expected_end), std::string::npos) << outcome.error();
        }
        EXPECT_EQ(bytes_of(receipt), c.text);
    }
}

TEST_F(LegacyBackup, LeftoversAreRemovedAndAStuckOneRefuses) {
    const fs::path partial = snapshot.string() + ".partial";
    fs::create_directories(folder);
    for (const char* suffix : {"", "-wal", "-journal"}) { std::ofstream(partial.string() + suffix) << "junk"; }
    ASSERT_TRUE(ensure_legacy_database_backup(root));
    for (const char* suffix : {"", "-wal", "-journal"}) EXPECT_FALSE(fs::exists(partial.string() + suffix)) << suffix;

    testing::TempFolder other;
    const auto other_root = other.path();
    fs::create_directories(other_root / "system");
    fs::copy_file(snapshot, other_root / "system" / "orvel.db");
    const fs::path stuck = other_root / "system" / "legacy-backups" / "account-authority-v1" / "orvel.db.sqlite3.partial";
    fs::create_directories(stuck / "inside");
    auto outcome = ensure_legacy_database_backup(other_root);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("stale partial backup cleanup failed: "), std::string::npos) << outcome.error();
}

TEST_F(LegacyBackup, ASteadyWriterDoesNotStopTheCopy) {
    // Another connection keeps writing while the copy runs; the copy's step budget
    // then finishes it in one step instead of restarting for ever.
    // Large enough that the copy needs many steps, each restarted by the writer.
    ASSERT_EQ(sqlite3_exec(writer_,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 8000) "
                           "INSERT INTO notes SELECT randomblob(1000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        sqlite3* handle = nullptr;
        sqlite3_open(db.c_str(), &handle);
        sqlite3_busy_timeout(handle, 5000);
        while (!stop) {
            sqlite3_exec(handle, "INSERT INTO notes VALUES (randomblob(64))", nullptr, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sqlite3_close(handle);
    });
    const fs::path destination = temp.path() / "copy.sqlite3";
    auto copied = copy_legacy_database(db, destination, std::chrono::milliseconds(200));
    stop = true;
    writer.join();
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(check_backup_integrity(destination).value(), "ok");
}

// The check tests each row against every partial index's condition; over a
// long sealed value a GLOB, and the length and substr the Quarn tables' use,
// answer there as SQLite's own: a sound snapshot is "ok", and one whose index
// condition no longer fits its rows (it selects rows the index lacks, or no
// longer selects rows it holds) is refused.
TEST(LegacyBackupIntegrity, TestsPartialIndexConditionsOverLongValues) {
    testing::TempFolder temp{"legacy-backup-conditions"};
    const std::string sealed(3000, 'A');
    const std::string glob_rows = "('" + sealed + "'), ('" + sealed + "='), ('" + sealed + "')";
    const std::string cut_rows = "('ab:" + sealed + "\"}'), ('ab:" + sealed + "=\"}'), ('ab:" + sealed +
                                 "é\"}'), ('ab:é" + sealed + "\"}'), ('ab:x'), (NULL)";
    const std::string cut_condition =
        "substr(value, 1, 3) = 'ab:' AND length(value) > 5 AND substr(value, -2) = '\"}' AND "
        "substr(value, 4, length(value) - 5) NOT GLOB '*[^A-Za-z0-9_-]*'";
    struct Case {
        std::string_view name;
        std::string condition;
        std::string rows;
        std::string condition_afterwards;  // as SQL text inside quotes; empty: left as made
        std::string_view refusal;          // empty: sound
    };
    const Case cases[] = {
        {"glob-sound", "value GLOB '*[^A-Za-z0-9_-]*'", glob_rows, "", ""},
        // Every row but the plain one was left out; the condition now selects them all.
        {"glob-missing", "value GLOB '*[^A-Za-z0-9_-]*'", glob_rows, "value GLOB ''*[^B]*''",
         "missing from index selected"},
        {"cut-sound", cut_condition, cut_rows, "", ""},
        // The rows whose middle holds a character outside the class are now selected too.
        {"cut-missing", cut_condition, cut_rows, "substr(value, 1, 3) = ''ab:'' AND length(value) > 5", "index selected"},
        // Cut one character short, the sealed rows no longer end as the index expects.
        {"cut-extra", cut_condition, cut_rows, "substr(value, 1, 3) = ''ab:'' AND substr(value, -3, 2) = ''\"}''",
         "index selected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path db = temp.path() / (std::string(c.name) + ".sqlite3");
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        const std::string made = "CREATE TABLE sealed (id INTEGER PRIMARY KEY, value TEXT);"
                                 "CREATE INDEX selected ON sealed (id) WHERE " + c.condition + ";"
                                 "INSERT INTO sealed (value) VALUES " + c.rows + ";";
        ASSERT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        if (!c.condition_afterwards.empty()) {
            const std::string rewritten =
                "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX selected ON sealed (id) "
                "WHERE " + c.condition_afterwards + "' WHERE name = 'selected';"
                "PRAGMA writable_schema = OFF;";
            ASSERT_EQ(sqlite3_exec(handle, rewritten.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(handle);
        const auto checked = check_backup_integrity(db);
        if (c.refusal.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, "ok");
        } else {
            ASSERT_FALSE(checked);
            EXPECT_NE(checked.error().find("backup integrity check returned "), std::string::npos) << checked.error();
            EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
        }
    }
}

// The first row SQLite's own whole check gives for the file.
std::string sqlite_first_check_row(const fs::path& db) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    std::string first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return first;
}

// A snapshot of some tens of megabytes, sound or with one fault that only the
// index checks, the row checks or the page walk find, answers as SQLite's whole check
// answers it, on one core and on several.
TEST(LegacyBackupIntegrity, ALargeSnapshotAnswersAsTheWholeCheckOnOneCoreAndOnSeveral) {
    testing::TempFolder temp{"legacy-backup-large"};
    struct Case {
        std::string_view name;
        std::string afterwards;      // SQL run with a writable schema once the rows are in
        bool freelist_counted = false;  // the header counts free pages the file does not have
    };
    const Case cases[] = {
        {"sound", ""},
        // The index leaves out rows its condition now selects.
        {"index", "UPDATE sqlite_schema SET sql = 'CREATE INDEX chosen ON bulk (tag) WHERE tag GLOB ''*[^b]*''' "
                  "WHERE name = 'chosen'"},
        // A row holds a NULL its table now refuses.
        {"row", "UPDATE sqlite_schema SET sql = 'CREATE TABLE small (id INTEGER PRIMARY KEY, note TEXT NOT NULL)' "
                "WHERE name = 'small'"},
        // Only the walk over every page finds it.
        {"pages", "", true},
    };
    cpu_set_t every{};
    ASSERT_EQ(sched_getaffinity(0, sizeof every, &every), 0);
    cpu_set_t one{};
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &every)) {
            CPU_SET(cpu, &one);
            break;
        }
    for (const Case& c : cases) {
        const fs::path db = temp.path() / (std::string(c.name) + ".sqlite3");
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        const std::string made =
            "CREATE TABLE small (id INTEGER PRIMARY KEY, note TEXT);"
            "INSERT INTO small (note) VALUES ('a'), (NULL), ('c');"
            "CREATE TABLE bulk (id INTEGER PRIMARY KEY, tag TEXT, body TEXT);"
            "CREATE INDEX chosen ON bulk (tag) WHERE tag GLOB '*[^a-z]*';"
            "CREATE TABLE keyed (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
            "INSERT INTO bulk (tag, body) SELECT CASE i % 3 WHEN 0 THEN 'aaa' WHEN 1 THEN 'b1' ELSE 'bb' END, "
            "hex(randomblob(1800)) FROM n;"
            "INSERT INTO keyed SELECT 'k' || id, tag FROM bulk WHERE id <= 500;";
        ASSERT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        if (!c.afterwards.empty()) {
            const std::string rewritten =
                "PRAGMA writable_schema = ON; " + c.afterwards + "; PRAGMA writable_schema = OFF;";
            ASSERT_EQ(sqlite3_exec(handle, rewritten.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(handle);
        if (c.freelist_counted) {
            std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(36);
            file.write("\0\0\0\2", 4);
        }
        ASSERT_GE(fs::file_size(db), 16u << 20) << "the snapshot is checked in parts from this size";
        const std::string whole = sqlite_first_check_row(db);
        EXPECT_EQ(whole == "ok", c.name == "sound") << whole;
        for (const cpu_set_t* cores : {&every, &one}) {
            ASSERT_EQ(sched_setaffinity(0, sizeof *cores, cores), 0);
            const auto checked = check_backup_integrity(db);
            ASSERT_EQ(sched_setaffinity(0, sizeof every, &every), 0);
            if (whole == "ok") {
                ASSERT_TRUE(checked) << checked.error();
                EXPECT_EQ(*checked, "ok");
            } else {
                ASSERT_FALSE(checked) << c.name;
                EXPECT_EQ(checked.error(),
                          std::string(kLegacyBackupNotProven) + "backup integrity check returned " + whole);
            }
        }
    }
}

// A large snapshot of several tables: one without an index, one indexed, one
// kept as its key's b-tree, one with a unique index and one with a CHECK,
// rewritten afterwards by `afterwards` with a writable schema.
fs::path write_snapshot_of_parts(const fs::path& db, const std::string& afterwards) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    const std::string made =
        "CREATE TABLE small (id INTEGER PRIMARY KEY, note TEXT);"
        "INSERT INTO small (note) VALUES ('a'), ('b');"
        "CREATE TABLE bulk (id INTEGER PRIMARY KEY, tag TEXT, body TEXT);"
        "CREATE INDEX bulk_by_tag ON bulk (tag);"
        "CREATE TABLE keyed (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
        "CREATE TABLE named (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE INDEX named_once ON named (name);"
        "CREATE TABLE counted (id INTEGER PRIMARY KEY, amount INTEGER CHECK (amount >= 0), "
        "note TEXT DEFAULT 'no check (here' /* nor check (here */);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
        "INSERT INTO bulk (tag, body) SELECT 't' || (i % 7), hex(randomblob(1800)) FROM n;"
        "INSERT INTO keyed SELECT 'k' || id, tag FROM bulk WHERE id <= 500;"
        "INSERT INTO named (name) VALUES ('one'), ('two'), ('two');"
        "INSERT INTO counted (amount) VALUES (1), (NULL), (2);";
    EXPECT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    if (!afterwards.empty()) {
        const std::string rewritten = "PRAGMA writable_schema = ON; " + afterwards + "; PRAGMA writable_schema = OFF;";
        EXPECT_EQ(sqlite3_exec(handle, rewritten.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(handle);
    return db;
}

// Each part of the split check answers for itself, on one connection and on
// four, whatever cores the test may use: the quick check for every page and
// every row's own constraints, each indexed table's check for its indexes, each
// constrained table's check for its CHECKs (which a read-only connection of
// SQLite's leaves out of its own checks). A copy whose unique index holds a
// name twice, or whose row breaks its CHECK, is refused by its part and by the
// check of the snapshot.
TEST(LegacyBackupIntegrity, EachPartOfTheSplitCheckAnswersForItselfAndRefusesWhatItFinds) {
    testing::TempFolder temp{"legacy-backup-parts"};
    struct Case {
        std::string_view name;
        std::string afterwards;
        std::string_view failing_part;  // in the failing part's text; empty: every part passes
        std::string_view found;         // that part's first row, the line the refusal gives
    };
    const Case cases[] = {
        {"sound", "", "", ""},
        {"unique", "UPDATE sqlite_schema SET sql = 'CREATE UNIQUE INDEX named_once ON named (name)' "
                   "WHERE name = 'named_once'",
         "PRAGMA integrity_check('named')", "non-unique entry in index named_once"},
        {"check", "PRAGMA ignore_check_constraints = ON; INSERT INTO counted (amount) VALUES (-1)",
         "CHECK constraint failed in counted", "CHECK constraint failed in counted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const auto db = write_snapshot_of_parts(temp.path() / (std::string(c.name) + ".sqlite3"), c.afterwards);
        ASSERT_GE(fs::file_size(db), 16u << 20) << "the snapshot is checked in parts from this size";
        for (unsigned workers : {1u, 4u}) {
            const auto parts = check_backup_in_parts(db, workers);
            ASSERT_TRUE(parts) << parts.error();
            std::vector<std::string> checks;
            for (const auto& part : *parts) checks.push_back(part.check);
            ASSERT_EQ(checks.size(), 5u);
            for (const char* listed : {"PRAGMA quick_check", "PRAGMA integrity_check('bulk')",
                                       "PRAGMA integrity_check('keyed')", "PRAGMA integrity_check('named')"})
                EXPECT_NE(std::ranges::find(checks, listed), checks.end()) << listed;
            EXPECT_EQ(std::ranges::count_if(checks, [](const std::string& check) {
                          return check.find("CHECK constraint failed in counted") != std::string::npos;
                      }),
                      1);
            for (const auto& part : *parts) {
                ASSERT_TRUE(part.verdict) << part.check << ": " << part.verdict.error();
                if (!c.failing_part.empty() && part.check.find(c.failing_part) != std::string::npos)
                    EXPECT_EQ(*part.verdict, c.found) << part.check;
                else
                    EXPECT_EQ(*part.verdict, "ok") << part.check << " with " << workers << " workers";
            }
        }
        const auto answered_in_parts = legacy_backup_checks_answered_in_parts_for_testing();
        const auto checked = check_backup_integrity(db);
        if (c.failing_part.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, "ok");
            // Where the parts may run, they gave the answer.
            if (usable_cores() > 1) {
                EXPECT_EQ(legacy_backup_checks_answered_in_parts_for_testing(), answered_in_parts + 1);
            }
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(),
                      std::string(kLegacyBackupNotProven) + "backup integrity check returned " + std::string(c.found));
            EXPECT_EQ(legacy_backup_checks_answered_in_parts_for_testing(), answered_in_parts);
        }
    }
}

// The largest resident memory of this process while `work` runs, beside before.
template <class Work>
std::int64_t resident_growth_during(Work&& work) {
    const auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        std::int64_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * ::sysconf(_SC_PAGESIZE);
    };
    const auto before = resident();
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> most{before};
    std::thread sampler([&] {
        while (!done.load()) {
            most.store(std::max(most.load(), resident()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    most.store(std::max(most.load(), resident()));
    done = true;
    sampler.join();
    return most.load() - before;
}

// The parts read the whole copy between them, each on a connection of its own,
// the quick check all of it and each table's check its own pages: what the
// connections map of it is bounded (256 MiB between them), so the check of a
// large copy costs that much memory at most, however large the copy and
// however many parts run; before, each connection mapped the whole copy.
TEST(LegacyBackupIntegrity, TheSplitCheckOfALargeCopyMapsABoundedPartOfIt) {
    testing::TempFolder temp{"legacy-backup-mapped"};
    const fs::path db = temp.path() / "large.sqlite3";
    {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        for (const char* table : {"first", "second", "third", "fourth"}) {
            const std::string made =
                std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, tag TEXT, body BLOB);" +
                "CREATE INDEX " + table + "_by_tag ON " + table + " (tag);" +
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 13000) INSERT INTO " +
                table + " (tag, body) SELECT 't' || (i % 13), randomblob(3000) FROM n;";
            ASSERT_EQ(sqlite3_exec(handle, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(handle);
    }
    const auto size = static_cast<std::int64_t>(fs::file_size(db));
    ASSERT_GE(size, 200 << 20);
    Result<std::string> checked = fail("not run");
    const auto growth = resident_growth_during([&] { checked = check_backup_integrity(db); });
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "ok");
    // The mapping's bound and what each connection's page cache adds to it.
    EXPECT_LT(growth, std::int64_t{288} << 20) << "the check grew the resident memory by " << growth
                                               << " bytes for a copy of " << size;
}

// The copy of the legacy database waits while another connection of the
// process holds it; once the copy has returned its thread is no longer
// counted as waiting for the file.
TEST(LegacyBackupCopy, ACopyThatWaitedForTheDatabaseIsNoLongerCountedAsWaiting) {
    testing::TempFolder temp{"legacy-backup-waited"};
    const fs::path source = temp.path() / "orvel.db";
    auto holder = db::Connection::open(source).value();
    ASSERT_TRUE(holder.execute("CREATE TABLE writes (what TEXT NOT NULL); INSERT INTO writes VALUES ('first')"));
    ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
    ASSERT_TRUE(holder.run("INSERT INTO writes (what) VALUES ('held')"));
    auto copied = std::async(std::launch::async,
                             [&] { return copy_legacy_database(source, temp.path() / "orvel.db.sqlite3.partial"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (db::busy_waiters(holder.handle()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(db::busy_waiters(holder.handle()), 1u);
    ASSERT_TRUE(holder.execute("COMMIT"));
    ASSERT_TRUE(copied.get());
    EXPECT_EQ(db::busy_waiters(holder.handle()), 0u);
}

}  // namespace
}  // namespace orvel
