#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "maintenance/legacy_backup_proof_record.h"
#include "maintenance/legacy_database_backup.h"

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
    const auto verifications = legacy_backup_full_verifications();
    ASSERT_TRUE(ensure_legacy_database_backup(root.string() + "/"));
    ASSERT_TRUE(ensure_legacy_database_backup(temp.path().string() + "//ws"));
    EXPECT_EQ(legacy_backup_full_verifications(), verifications);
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

// A later process takes the proof from the record an earlier one left beside the
// snapshot, while both files are still the very files it proved; any write to
// either, even one that sets the times back, makes the next process prove them in full.
TEST_F(LegacyBackup, ALaterProcessTakesTheProofFromTheRecordOfTheSameFiles) {
    // An earlier start proves the backup, in a process of its own.
    EXPECT_EXIT(std::exit(ensure_legacy_database_backup(root) ? 0 : 1), ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(fs::exists(folder / "verification.json"));
    const auto verifications = legacy_backup_full_verifications();
    auto later = ensure_legacy_database_backup(root);
    ASSERT_TRUE(later && *later) << (later ? "none" : later.error());
    EXPECT_EQ(legacy_backup_full_verifications(), verifications) << "the snapshot was read again";
    EXPECT_EQ(LegacyBackupReceipt_serialize(**later), bytes_of(receipt));

    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const auto set_modified = [](const fs::path& path, timespec at) {
        const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
    };
    const auto modified = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mtim;
    };
    const Case cases[] = {
        {"the receipt written again with the same bytes",
         [&] { const auto text = bytes_of(receipt); std::ofstream(receipt, std::ios::binary | std::ios::trunc) << text; }},
        {"the snapshot replaced by a copy with its bytes and times",
         [&] {
             const auto before = modified(snapshot);
             fs::copy_file(snapshot, snapshot.string() + ".copy");
             fs::rename(snapshot.string() + ".copy", snapshot);
             set_modified(snapshot, before);
         }},
        {"the record garbled", [&] { std::ofstream(folder / "verification.json", std::ios::trunc) << "{\"snap"; }},
        {"the record gone", [&] { fs::remove(folder / "verification.json"); }},
        {"a byte of the snapshot changed and its time set back",
         [&] {
             const auto before = modified(snapshot);
             auto bytes = bytes_of(snapshot);
             bytes[bytes.find("alpha-text-value")] = 'A';
             { std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << bytes; }
             set_modified(snapshot, before);
         }},
    };
    for (const auto& c : cases) {
        const auto proven = find_recorded_backup_proof(snapshot, receipt);
        ASSERT_TRUE(proven) << c.name;
        // The kernel stamps change times from a coarse clock: a change must come a tick later.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change();
        EXPECT_FALSE(find_recorded_backup_proof(snapshot, receipt)) << c.name;
        if (verify_legacy_backup(snapshot, receipt)) {
            ASSERT_TRUE(record_backup_proof(snapshot, receipt, *proven));
        }
    }
    // The changed byte is found by the full proof the record no longer spares.
    auto flipped = verify_legacy_backup(snapshot, receipt);
    ASSERT_FALSE(flipped);
    EXPECT_TRUE(flipped.error().ends_with("the immutable pre-migration backup does not match its receipt"));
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

}  // namespace
}  // namespace orvel
