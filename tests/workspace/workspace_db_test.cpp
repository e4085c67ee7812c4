#include "workspace/workspace_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include "core/busy_waiters.h"
#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class WorkspaceDbTempFolder : public testing::TempFolder {
public:
    WorkspaceDbTempFolder() : testing::TempFolder("orvel-workspace-db-test") {}
};

// A workspace root whose system folder exists, as initialisation leaves it.
fs::path make_root(const fs::path& root) {
    fs::create_directories(root / "system");
    return root;
}

WorkspaceDatabase open_or_fail(const fs::path& root) {
    auto db = open_workspace_db(root);
    EXPECT_TRUE(db) << db.error();
    return std::move(db).value();
}

TEST(WorkspaceDb, EveryConnectionHasForeignKeysWalAndBusyTimeout) {
    WorkspaceDbTempFolder folder;
    const auto root = make_root(folder.path());
    for (int i = 0; i < 3; ++i) {
        auto db = open_or_fail(root);
        EXPECT_EQ(db.query_scalar<int>("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(db.query_scalar<std::string>("PRAGMA journal_mode"), "wal");
        // A busy handler of the wrapper's own (PRAGMA busy_timeout reads 0 for it).
        EXPECT_EQ(db::busy_wait_milliseconds_for_testing(db.handle()), 5000);
        // Open flags: read-write, create, URI names, no mutex.
        EXPECT_EQ(sqlite3_db_readonly(db.handle(), "main"), 0);
        EXPECT_EQ(sqlite3_db_mutex(db.handle()), nullptr);
    }
    EXPECT_TRUE(fs::is_regular_file(root / "system" / "orvel.db"));

    // Foreign keys are enforced on the connection.
    auto db = open_or_fail(root);
    ASSERT_TRUE(db.execute("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                           "CREATE TABLE child (parent_id TEXT REFERENCES parent(id));"));
    auto orphan = db.run("INSERT INTO child VALUES ('missing')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST(WorkspaceDb, FailuresAreTheEngineText) {
    WorkspaceDbTempFolder folder;
    // No system folder: the engine's cannot-open text, and nothing is created.
    auto missing = open_workspace_db(folder.path() / "not-yet");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "unable to open database file");
    EXPECT_FALSE(fs::exists(folder.path() / "not-yet"));

    auto no_system = open_workspace_db(folder.path());
    ASSERT_FALSE(no_system);
    EXPECT_EQ(no_system.error(), "unable to open database file");

    // A root with a NUL cannot be handed to SQLite and must not open a shorter path.
    make_root(folder.path() / "cut");
    auto with_nul = open_workspace_db(folder.path() / std::string("cut\0more", 8));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), "unable to open database file");
    EXPECT_FALSE(fs::exists(folder.path() / "cut" / "system" / "orvel.db"));

    // A file that is not a database fails in the settings; the connection is dropped.
    const auto garbage_root = make_root(folder.path() / "garbage");
    { std::FILE* f = std::fopen((garbage_root / "system" / "orvel.db").c_str(), "wb");
      std::fputs("this is not an SQLite database, just some text that is long enough to matter", f);
      std::fclose(f); }
    auto garbage = open_workspace_db(garbage_root);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "file is not a database");
}

TEST(WorkspaceDb, RootTextCannotAddUriParameters) {
    WorkspaceDbTempFolder folder;
    // With URI names on, these would otherwise become parameters such as
    // mode=memory (a throw-away database) or be cut at '#'.
    for (const char* name : {"root?mode=memory", "root#fragment", "file:root", "root%3Fmode=ro"}) {
        const auto root = make_root(folder.path() / name);
        {
            auto db = open_or_fail(root);
            ASSERT_TRUE(db.execute("CREATE TABLE kept (x); INSERT INTO kept VALUES (1);")) << name;
        }
        EXPECT_TRUE(fs::is_regular_file(root / "system" / "orvel.db")) << name;
        auto again = open_or_fail(root);
        EXPECT_EQ(again.query_scalar<int>("SELECT count(*) FROM kept"), 1) << name;
    }
}

TEST(WorkspaceDb, SecondWriterWaitsForTheFirstToCommit) {
    WorkspaceDbTempFolder folder;
    const auto root = make_root(folder.path());
    auto first = open_or_fail(root);
    ASSERT_TRUE(first.execute("CREATE TABLE t (writer TEXT)"));

    auto transaction = db::Transaction::immediate(first);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(first.run("INSERT INTO t VALUES ('first')"));

    std::atomic<bool> is_committing = false;
    Status second_result;
    bool second_saw_commit = false;
    std::thread second_writer([&] {
        auto second = open_workspace_db(root);
        if (!second) {
            second_result = fail(second.error());
            return;
        }
        second_result = second->run("INSERT INTO t VALUES ('second')");
        second_saw_commit = is_committing.load();
    });
    // Time for the second writer to block on the lock; nothing shows it waiting inside
    // SQLite, and had it come late it still waits for the commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    is_committing = true;
    ASSERT_TRUE(transaction->commit());
    second_writer.join();

    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_TRUE(second_saw_commit);
    auto rows = first.query_all("SELECT writer FROM t ORDER BY rowid",
                                [](const db::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace orvel
