// Writers waiting for a database another connection of the process holds: they
// are counted while they wait, a transaction that ends wakes them, and a holder
// that lets them in does not take the file back before them.
#include "core/busy_waiters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/write_ahead_log.h"
#include "fixtures/temp_folder.h"

namespace orvel::db {
namespace {

using namespace std::chrono_literals;

class BusyWaiters : public ::testing::Test {
protected:
    Connection open() {
        auto connection = Connection::open(folder_.path() / "busy.db").value();
        EXPECT_TRUE(connection.execute("PRAGMA journal_mode = WAL"));
        EXPECT_TRUE(connection.set_busy_timeout(5000));
        return connection;
    }
    static Status write(Connection& connection, const std::string& what) {
        auto transaction = TRY(Transaction::immediate(connection));
        TRY(connection.run("INSERT INTO writes (what) VALUES (?1)", what));
        return transaction.commit();
    }
    static std::vector<std::string> rows(Connection& connection) {
        return connection
            .query_all("SELECT what FROM writes ORDER BY rowid", [](const Statement& row) { return row.column_text(0); })
            .value();
    }
    static void wait_for_waiters(Connection& connection, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (busy_waiters(connection.handle()) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }

    testing::TempFolder folder_{"orvel-busy-waiters"};
};

// Held long enough that the waiter sleeps its longest steps: without the wake
// the holder's next transaction, begun at once, would go first.
TEST_F(BusyWaiters, AWriterKeptOutGoesBeforeTheHoldersNextTransaction) {
    auto holder = open();
    ASSERT_TRUE(holder.execute("CREATE TABLE writes (what TEXT NOT NULL)"));
    auto held = Transaction::immediate(holder).value();
    ASSERT_TRUE(holder.run("INSERT INTO writes (what) VALUES ('first')"));
    auto writer = std::async(std::launch::async, [&] {
        auto connection = open();
        return write(connection, "the writer that waited");
    });
    wait_for_waiters(holder, 1);
    EXPECT_EQ(busy_waiters(holder.handle()), 1u);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(held.commit());
    let_busy_waiters_in(holder.handle(), 5s);
    ASSERT_TRUE(write(holder, "the holder again"));
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(rows(holder), (std::vector<std::string>{"first", "the writer that waited", "the holder again"}));
    EXPECT_EQ(busy_waiters(holder.handle()), 0u);
}

// The wake shortens no timeout: a writer kept out longer than it waits still fails.
TEST_F(BusyWaiters, AWriterStillGivesUpAtItsTimeout) {
    auto holder = open();
    ASSERT_TRUE(holder.execute("CREATE TABLE writes (what TEXT NOT NULL)"));
    auto held = Transaction::immediate(holder).value();
    auto connection = open();
    ASSERT_TRUE(connection.set_busy_timeout(200));
    const auto began = std::chrono::steady_clock::now();
    const auto written = write(connection, "too late");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "database is locked");
    ASSERT_TRUE(connection.set_busy_timeout(0));
    EXPECT_FALSE(write(connection, "at once"));
    ASSERT_TRUE(held.commit());
    EXPECT_TRUE(rows(holder).empty());
}

// A thread that waited inside the switch to the write-ahead log, which every
// opening of a store makes, is no longer counted once the switch returned: a
// count left behind would end every batch of an export at once and keep each
// of its pauses waiting for a writer that is not there.
TEST_F(BusyWaiters, AThreadThatWaitedInTheSwitchToTheWriteAheadLogIsNoLongerCounted) {
    auto holder = Connection::open(folder_.path() / "busy.db").value();
    ASSERT_TRUE(holder.execute("CREATE TABLE writes (what TEXT NOT NULL)"));
    ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
    ASSERT_TRUE(holder.run("INSERT INTO writes (what) VALUES ('held')"));
    auto switched = std::async(std::launch::async, [&]() -> Status {
        auto connection = Connection::open(folder_.path() / "busy.db").value();
        TRY(connection.set_busy_timeout(5000));
        return enable_write_ahead_log(connection);
    });
    wait_for_waiters(holder, 1);
    ASSERT_EQ(busy_waiters(holder.handle()), 1u);
    ASSERT_TRUE(holder.execute("COMMIT"));
    ASSERT_TRUE(switched.get());
    EXPECT_EQ(busy_waiters(holder.handle()), 0u);
    const auto began = std::chrono::steady_clock::now();
    let_busy_waiters_in(holder.handle(), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the pause waited for a writer that is not there";
}

}  // namespace
}  // namespace orvel::db
