/*
 * Exercises the SQLite wrapper against real databases: binding and reading values, row queries,
 * error texts, the statement cache, transactions, online backup, column additions and file
 * opening. Tests that can live with one private database call open_memory, while those about
 * files, locks or two connections sharing data work in a DatabaseTempFolder. Raw sqlite3 calls
 * look beneath the wrapper where its own results would not show enough, such as statement
 * identity, autocommit state and statements left running.
 */
#include "core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "fixtures/temp_folder.h"

namespace orvel::db {
namespace {

namespace fs = std::filesystem;

class DatabaseTempFolder : public testing::TempFolder {
public:
    DatabaseTempFolder() : testing::TempFolder("orvel-db-test") {}
};

// On failure this records the error text and returns a default T, so the calling test carries on.
// The default can equal an expected value, but the recorded failure still fails the test.
template <class T>
T value_of(Result<T> result) {
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(result).value() : T{};
}

// Each call gives a separate empty database that vanishes with its connection, so tests using it
// cannot see one another's tables.
Connection open_memory() {
    auto connection = Connection::open(":memory:");
    EXPECT_TRUE(connection) << connection.error();
    return std::move(connection).value();
}

// Its own suite, so its own process: the handle below is the process's first
// use of SQLite, as the start-up's backup check can be.
TEST(SqliteSetUp, AHandleOpenedBeforeAnyConnectionFindsSqliteAlreadySetUp) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The 4096-byte blob makes SQLite allocate, and the handle stays open over the check below, so
    // with statistics on the count would be above zero.
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(4096));", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Kept only while the statistics are on, and keeping them takes a
    // process-wide lock around every allocation, which a start's proof threads
    // then queue on.
    EXPECT_EQ(sqlite3_memory_used(), 0);
    sqlite3_close(raw);
}

TEST(Database, BindsEveryTypeAndReadsItBack) {
    auto conn = open_memory();
    ASSERT_TRUE(conn.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT);"
                             "CREATE TABLE u (x);"));
    const Blob bytes{0x00, 0xFF, 0x10};
    const std::optional<std::string> absent;
    // The explicit length of 3 keeps the NUL and the b; built from the bare literal, the string
    // would end after the a.
    const std::string text_with_nul("a\0b", 3);
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit the signed type before the minus applies. The empty optional is bound as NULL.
    ASSERT_TRUE(conn.run("INSERT INTO t VALUES (?, ?, ?, ?, ?)", std::int64_t{-9223372036854775807 - 1}, 2.5,
                         text_with_nul, bytes, absent));
    EXPECT_EQ(conn.changes(), 1);
    EXPECT_EQ(conn.last_insert_rowid(), 1);
    ASSERT_TRUE(conn.run("INSERT INTO t VALUES (?, ?, ?, ?, ?)", 7, 1.0f, "plain", Blob{},
                         std::optional<std::string>("here")));
    ASSERT_TRUE(conn.run("INSERT INTO t VALUES (?, ?, ?, ?, ?)", true, std::nullopt, std::string_view("view"),
                         nullptr, std::optional<int>(3)));

    auto statement = conn.prepare("SELECT i, r, s, b, n FROM t ORDER BY rowid");
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->column_count(), 5);
    EXPECT_EQ(statement->column_name(3), "b");

    // step gives true while a row is ready and false once the rows are used up, as the fourth call
    // below shows.
    ASSERT_EQ(statement->step(), true);
    EXPECT_EQ(statement->column_int64(0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(statement->column_double(1), 2.5);
    EXPECT_EQ(statement->column_text(2), text_with_nul);
    EXPECT_EQ(statement->column_blob(3), bytes);
    EXPECT_TRUE(statement->is_null(4));
    EXPECT_EQ(statement->column_optional_text(4), std::nullopt);
    // column_text reads NULL as an empty string, so a caller who must tell the two apart needs
    // is_null or column_optional_text.
    EXPECT_EQ(statement->column_text(4), "");

    ASSERT_EQ(statement->step(), true);
    EXPECT_EQ(statement->column<int>(0), 7);
    EXPECT_EQ(statement->column_text(2), "plain");
    // An empty blob stays a blob, not NULL.
    EXPECT_FALSE(statement->is_null(3));
    EXPECT_TRUE(statement->column_blob(3).empty());
    EXPECT_EQ(statement->column_optional_text(4), "here");

    ASSERT_EQ(statement->step(), true);
    EXPECT_EQ(statement->column<bool>(0), true);
    EXPECT_EQ(statement->column_optional_int64(1), std::nullopt);
    EXPECT_EQ(statement->column<std::optional<double>>(1), std::nullopt);
    EXPECT_TRUE(statement->is_null(3));
    // Column n has TEXT affinity, so SQLite stores the bound 3 as the text '3' and converts it
    // back when an integer is asked for.
    EXPECT_EQ(statement->column_optional_int64(4), 3);

    EXPECT_EQ(statement->step(), false);
    // SQLite integers are signed 64-bit. The largest signed value is accepted from an unsigned
    // argument, and one more is refused instead of wrapping round to a negative number.
    EXPECT_TRUE(conn.run("INSERT INTO u VALUES (?)", std::uint64_t{9223372036854775807ull}));
    auto too_large = conn.run("INSERT INTO u VALUES (?)", std::uint64_t{9223372036854775808ull});
    EXPECT_FALSE(too_large);
}

// Under the usual umask 022 a new database and its WAL would be readable by
// every user of the machine; an existing file keeps the mode its owner chose.
TEST(Database, ANewDatabaseAndItsWalAreTheUsersAlone) {
    DatabaseTempFolder folder;
    // The umask belongs to the whole process, so the old value is kept to be put back at the end.
    // Mask 022 removes no read permission, so it cannot by itself bring about the 0600 expected
    // below.
    const mode_t previous = ::umask(022);
    const auto mode_of = [](const fs::path& path) {
        return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
    };
    {
        auto connection = value_of(Connection::open(folder.path() / "new.db"));
        ASSERT_TRUE(connection.execute("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
        EXPECT_EQ(mode_of(folder.path() / "new.db"), 0600u);
        // The WAL is checked while the connection is open because SQLite normally deletes it when
        // the last connection closes.
        EXPECT_EQ(mode_of(folder.path() / "new.db-wal"), 0600u);
    }
    {
        auto first = value_of(Connection::open(folder.path() / "kept.db"));
        ASSERT_TRUE(first.execute("CREATE TABLE t (x)"));
    }
    // The first connection created the file and is closed by now. Widening the mode to 0644 makes
    // it differ from what a new file gets, so a reopening that reset it would show.
    fs::permissions(folder.path() / "kept.db", fs::perms(0644));
    {
        auto again = value_of(Connection::open(folder.path() / "kept.db"));
        // Counting the schema entries makes the reopened connection really read the file, and 1
        // means table t is still there.
        EXPECT_EQ(value_of(again.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master")), 1);
    }
    EXPECT_EQ(mode_of(folder.path() / "kept.db"), 0644u);
    ::umask(previous);
}

TEST(Database, QueryHelpers) {
    auto conn = open_memory();
    ASSERT_TRUE(conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                             "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, NULL);"));
    auto name = [](const Statement& row) { return row.column_optional_text(0); };

    EXPECT_EQ(value_of(conn.query_one("SELECT name FROM t WHERE id = ?", name, 2)), "two");
    // With no matching row, query_one fails with a fixed text, whereas query_optional below
    // succeeds and holds an empty optional.
    auto missing = conn.query_one("SELECT name FROM t WHERE id = ?", name, 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Query returned no rows");

    auto none = conn.query_optional("SELECT name FROM t WHERE id = ?", name, 9);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto all = conn.query_all("SELECT name FROM t WHERE id >= ? ORDER BY id", name, 2);
    ASSERT_TRUE(all);
    // A NULL name remains in the list as an empty optional, so the result has one element per row.
    EXPECT_EQ(*all, (std::vector<std::optional<std::string>>{"two", std::nullopt}));

    EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT count(*) FROM t"), 3);
    // A NULL scalar reads as nullopt, which is also what value_of returns on failure. The check
    // inside value_of keeps a failed query from passing here.
    EXPECT_EQ(value_of(conn.query_scalar<std::optional<std::string>>("SELECT name FROM t WHERE id = 3")), std::nullopt);

    // A reader may fail; its error text comes back unchanged.
    auto refusing = [](const Statement& row) -> Result<std::string> {
        if (row.is_null(0)) return fail("name missing");
        return row.column_text(0);
    };
    // Rows 1 and 2 read well and row 3 has the NULL name. One refused row fails the whole query,
    // and no shortened list comes back.
    auto refused = conn.query_all("SELECT name FROM t ORDER BY id", refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "name missing");
}

TEST(Database, ErrorsAreSqliteOwnText) {
    auto conn = open_memory();
    ASSERT_TRUE(conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));

    struct Case {
        std::string_view sql;
        std::string_view error;
    };
    // The first two texts fail while being prepared and the third while being stepped. Both run
    // and execute must report each with the same message.
    const Case cases[] = {
        {"SELEC 1", "near \"SELEC\": syntax error"},
        {"SELECT * FROM nowhere", "no such table: nowhere"},
        {"INSERT INTO t VALUES (1, NULL)", "NOT NULL constraint failed: t.name"},
    };
    for (const auto& c : cases) {
        auto status = conn.run(c.sql);
        ASSERT_FALSE(status) << c.sql;
        EXPECT_EQ(status.error(), c.error);
        auto executed = conn.execute(c.sql);
        ASSERT_FALSE(executed) << c.sql;
        EXPECT_EQ(executed.error(), c.error);
    }

    // Id 1 is still free because the rejected inserts above stored nothing.
    ASSERT_TRUE(conn.run("INSERT INTO t VALUES (1, 'a')"));
    auto duplicate = conn.run("INSERT INTO t VALUES (?, ?)", 1, "b");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: t.id");

    // SQLite by itself treats an unbound parameter as NULL and would go on to the NOT NULL error.
    // This text shows that the number of arguments is compared first.
    auto too_few = conn.run("INSERT INTO t VALUES (?, ?)", 2);
    ASSERT_FALSE(too_few);
    EXPECT_EQ(too_few.error(), "statement takes 2 parameters, 1 given");

    // A second statement would be skipped silently by a single prepare.
    EXPECT_FALSE(conn.prepare("DELETE FROM t; DROP TABLE t"));
    EXPECT_FALSE(conn.run("DELETE FROM t; DROP TABLE t"));
    // The one row is still there, so neither the DELETE nor the DROP of the refused text ran.
    EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
    EXPECT_TRUE(conn.prepare("SELECT 1; -- trailing comment\n"));
    // SQLite reports no error for a text without a statement and merely yields no handle, so
    // prepare has to turn that case into a failure.
    EXPECT_FALSE(conn.prepare("  -- nothing but a comment"));
}

TEST(Database, StatementCacheReusesResetStatements) {
    auto conn = open_memory();
    ASSERT_TRUE(conn.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
    const std::string sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";

    sqlite3_stmt* first_handle = nullptr;
    {
        auto statement = conn.prepare_cached(sql);
        ASSERT_TRUE(statement);
        // The raw handle identifies the underlying statement, so comparing it later tells a reused
        // statement from a newly prepared one.
        first_handle = statement->handle();
        ASSERT_TRUE(statement->bind_all(2));
        ASSERT_EQ(statement->step(), true);
        EXPECT_EQ(statement->column_int64(0), 2);
        // Left mid-way with a binding: the cache must reset both.
    }
    {
        auto statement = conn.prepare_cached(sql);
        ASSERT_TRUE(statement);
        EXPECT_EQ(statement->handle(), first_handle);
        // The old binding is cleared: x >= NULL matches nothing.
        EXPECT_EQ(statement->step(), false);

        // The same text while the first is checked out: a separate statement.
        auto nested = conn.prepare_cached(sql);
        ASSERT_TRUE(nested);
        EXPECT_NE(nested->handle(), first_handle);
        ASSERT_TRUE(nested->bind_all(1));
        ASSERT_EQ(nested->step(), true);
        EXPECT_EQ(nested->column_int64(0), 1);
    }
    // Locals are destroyed in reverse order, so nested is let go before the statement holding
    // first_handle. Asking for the text again must give first_handle.
    auto again = conn.prepare_cached(sql);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), first_handle);

    // Many distinct texts evict the idle ones without disturbing one in use.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(conn.query_scalar<int>("SELECT " + std::to_string(i)), i);
    // Binding and stepping after the 200 other texts shows that the statement in use was not
    // finalized to make room.
    ASSERT_TRUE(again->bind_all(3));
    ASSERT_EQ(again->step(), true);
    EXPECT_EQ(again->column_int64(0), 3);
}

// execute keeps the statements of short texts: running them again must do
// exactly what parsing them anew would.
TEST(Database, ExecuteRunsKeptStatementsAsIfParsedAnew) {
    auto conn = open_memory();
    const std::string ensure = "CREATE TABLE IF NOT EXISTS k (x); CREATE INDEX IF NOT EXISTS k_x ON k (x);";
    const auto objects = [&] { return value_of(conn.query_scalar<int>("SELECT COUNT(*) FROM sqlite_master")); };
    // The first round creates the table and its index, and the second finds both present and
    // changes nothing.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(conn.execute(ensure));
    EXPECT_EQ(objects(), 2);
    ASSERT_TRUE(conn.execute("DROP TABLE k"));
    EXPECT_EQ(objects(), 0);
    // Dropping the table took its index along. The same text must now create both again, although
    // its previous run had nothing to do.
    ASSERT_TRUE(conn.execute(ensure));
    EXPECT_EQ(objects(), 2);

    // Every statement of a text runs, also when a shorter text is the tail of a longer one.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(conn.execute("INSERT INTO k VALUES (1); INSERT INTO k VALUES (2);"));
    ASSERT_TRUE(conn.execute("INSERT INTO k VALUES (2);"));
    // The two rounds add 1 + 2 each and the single insert adds 2, so 3 + 3 + 2 = 8. Running just
    // the first statement of the longer text would give 4, and just its last would give 6.
    EXPECT_EQ(value_of(conn.query_scalar<int>("SELECT SUM(x) FROM k")), 8);

    // A kept statement whose table is gone fails with SQLite's own text.
    ASSERT_TRUE(conn.execute("DROP TABLE k"));
    auto failed = conn.execute("INSERT INTO k VALUES (2);");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no such table: k");

    // A pragma sets its value while it is prepared, so it is never kept.
    ASSERT_TRUE(conn.execute("PRAGMA busy_timeout = 1234"));
    ASSERT_TRUE(conn.set_busy_timeout(10));
    ASSERT_TRUE(conn.execute("PRAGMA busy_timeout = 1234"));
    EXPECT_EQ(value_of(conn.query_scalar<int>("PRAGMA busy_timeout")), 1234);

    // Kept transaction control leaves no transaction or statement open.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(conn.execute("BEGIN IMMEDIATE"));
        // Autocommit is 0 while a transaction is open and 1 otherwise. The second round checks
        // this for statements that have already run once.
        EXPECT_EQ(sqlite3_get_autocommit(conn.handle()), 0);
        ASSERT_TRUE(conn.execute("ROLLBACK"));
        EXPECT_EQ(sqlite3_get_autocommit(conn.handle()), 1);
    }
    // This walks the prepared statements that the connection still holds. A busy one has been
    // stepped but neither finished nor reset, and could keep a read transaction open.
    for (auto* kept = sqlite3_next_stmt(conn.handle(), nullptr); kept; kept = sqlite3_next_stmt(conn.handle(), kept))
        EXPECT_FALSE(sqlite3_stmt_busy(kept)) << sqlite3_sql(kept);
}

TEST(Database, StatementDestroyedAfterItsConnectionIsSafe) {
    std::optional<Statement> cached;
    std::optional<Statement> plain;
    {
        auto conn = open_memory();
        cached = std::move(conn.prepare_cached("SELECT 1")).value();
        plain = std::move(conn.prepare("SELECT 2")).value();
        // Statements made before the move must keep working after it. The step leaves cached on a
        // row, so it is still active when moved is destroyed at the end of this block.
        Connection moved = std::move(conn);
        ASSERT_EQ(cached->step(), true);
    }
    // One statement came from the cache and the other did not, so both ways of letting go of a
    // statement run with the connection already gone.
    cached.reset();
    plain.reset();
}

TEST(Database, TransactionRollsBackOnScopeExit) {
    auto conn = open_memory();
    ASSERT_TRUE(conn.execute("CREATE TABLE t (x)"));
    {
        auto transaction = Transaction::immediate(conn);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(conn.run("INSERT INTO t VALUES (1)"));
        // SQLite does not nest BEGIN. The refused inner transaction must leave the outer one
        // alone, which then ends without a commit and takes row 1 with it.
        auto nested = Transaction::deferred(conn);
        ASSERT_FALSE(nested);
        EXPECT_EQ(nested.error(), "cannot start a transaction within a transaction");
    }
    EXPECT_EQ(conn.query_scalar<int>("SELECT count(*) FROM t"), 0);
    {
        auto transaction = Transaction::deferred(conn);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(conn.run("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(transaction->commit());
        // A second commit fails because the transaction has ended. Leaving the scope afterwards
        // must not undo the commit, so the count becomes 1.
        EXPECT_FALSE(transaction->commit());
    }
    EXPECT_EQ(conn.query_scalar<int>("SELECT count(*) FROM t"), 1);
    {
        auto transaction = Transaction::immediate(conn);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(conn.run("INSERT INTO t VALUES (3)"));
        ASSERT_TRUE(transaction->rollback());
    }
    EXPECT_EQ(conn.query_scalar<int>("SELECT count(*) FROM t"), 1);
    // A failed statement inside leaves the transaction to be rolled back whole.
    {
        auto transaction = Transaction::immediate(conn);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(conn.run("INSERT INTO t VALUES (4)"));
        // The unknown table makes this statement fail without ending the transaction. Row 4 is
        // still pending and disappears when the scope ends.
        EXPECT_FALSE(conn.run("INSERT INTO nowhere VALUES (5)"));
    }
    EXPECT_EQ(conn.query_scalar<int>("SELECT count(*) FROM t"), 1);
    // Being able to begin again shows that none of the blocks above left a transaction open.
    EXPECT_TRUE(Transaction::immediate(conn));
}

TEST(Database, ImmediateTransactionHoldsTheWriteLock) {
    DatabaseTempFolder folder;
    const auto path = folder.path() / "locks.db";
    // Two connections must see the same database to compete for its lock, which separate in-memory
    // databases would not do.
    auto first = std::move(Connection::open(path)).value();
    auto second = std::move(Connection::open(path)).value();
    ASSERT_TRUE(first.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"));
    auto held = Transaction::immediate(first);
    ASSERT_TRUE(held);
    // WAL mode allows one writer at a time, and an immediate transaction claims that place at its
    // start, before writing anything. The second connection is therefore refused here and succeeds
    // after the commit.
    auto blocked = Transaction::immediate(second);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "database is locked");
    ASSERT_TRUE(held->commit());
    EXPECT_TRUE(Transaction::immediate(second));
}

TEST(Database, OnlineBackupCopiesStepByStepAndReplacesTheCopy) {
    DatabaseTempFolder folder;
    auto source = std::move(Connection::open(folder.path() / "source.db")).value();
    // Each of the 40 rows is a number padded with zeros to 800 characters. That is 32,000 bytes,
    // several pages at SQLite's default page size, so copying one page a step takes many steps.
    ASSERT_TRUE(source.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
                               " INSERT INTO t SELECT printf('%0800d', i) FROM n;"));
    auto copy = std::move(Connection::open(folder.path() / "copy.db")).value();
    const BackupPacing one_page_a_step{.pages = 1, .pause = std::chrono::milliseconds{0}};
    EXPECT_EQ(run_online_backup(copy.handle(), source.handle(), "main", one_page_a_step), SQLITE_DONE);
    // A second backup replaces the first copy, whole at once.
    ASSERT_TRUE(source.run("DELETE FROM t WHERE rowid > 2"));
    ASSERT_TRUE(source.run("INSERT INTO t VALUES ('later')"));
    EXPECT_EQ(run_online_backup(copy.handle(), source.handle(), "main", {}), SQLITE_DONE);

    // Rows 1 and 2 end in their own number and 'later' ends in r. Any of the other 38 original
    // rows showing up would mean the second backup had mixed with the first copy.
    auto rows = copy.query_all("SELECT substr(x, -1) FROM t ORDER BY rowid", [](const Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::string>{"1", "2", "r"}));

    // A backup that cannot begin says why, in the destination's words.
    auto refused = run_online_backup(copy.handle(), source.handle(), "elsewhere", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown database elsewhere");
}

TEST(Database, EnsureColumnAddsOnlyMissingColumns) {
    auto conn = open_memory();
    ASSERT_TRUE(conn.execute("CREATE TABLE \"odd\"\"name\" (id TEXT, Name TEXT);"
                             "INSERT INTO \"odd\"\"name\" (id) VALUES ('row');"));
    // The helpers take the plain name and do their own quoting. In the SQL written by hand, the
    // inner quote has to be doubled.
    const std::string table = "odd\"name";
    EXPECT_EQ(table_columns(conn, table), (std::vector<std::string>{"id", "Name"}));

    ASSERT_TRUE(ensure_column(conn, table, "revision", "INTEGER NOT NULL DEFAULT 1"));
    // Repeating the call succeeds and changes nothing, so it can run at each start.
    ASSERT_TRUE(ensure_column(conn, table, "revision", "INTEGER NOT NULL DEFAULT 1"));
    EXPECT_EQ(table_columns(conn, table), (std::vector<std::string>{"id", "Name", "revision"}));
    // The row inserted before the column existed reads the default. SQLite accepts a new NOT NULL
    // column only with a default that is not NULL.
    EXPECT_EQ(conn.query_scalar<int>("SELECT revision FROM \"odd\"\"name\""), 1);

    // Names compare byte-wise, so a column differing in case is not the same.
    auto differing_case = ensure_column(conn, table, "name", "TEXT");
    ASSERT_FALSE(differing_case);
    EXPECT_EQ(differing_case.error(), "Unable to add odd\"name.name: duplicate column name: name");

    // An unknown table gives an empty list and no error, so ensure_column goes on to the ALTER,
    // and that supplies the message below.
    EXPECT_EQ(table_columns(conn, "nowhere"), std::vector<std::string>{});
    auto missing_table = ensure_column(conn, "nowhere", "x", "TEXT");
    ASSERT_FALSE(missing_table);
    EXPECT_EQ(missing_table.error(), "Unable to add nowhere.x: no such table: nowhere");
}

TEST(Database, EnsureColumnAcceptsAColumnAddedMeanwhile) {
    DatabaseTempFolder folder;
    const auto path = folder.path() / "race.db";
    auto early = std::move(Connection::open(path)).value();
    auto late = std::move(Connection::open(path)).value();
    ASSERT_TRUE(early.execute("CREATE TABLE t (id TEXT)"));

    // Just as late starts its ALTER (after its own table-info check), early adds the column.
    struct Race {
        // A C callback cannot capture variables, so the other connection and the flag reach it
        // through the context pointer.
        Connection* early;
        bool has_run = false;
    } race{&early};
    sqlite3_trace_v2(
        late.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) -> int {
            auto* race = static_cast<Race*>(context);
            std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            // The flag limits this to one run. Should late start an ALTER again, adding the column
            // a second time through early would fail.
            if (!race->has_run && sql.starts_with("ALTER")) {
                race->has_run = true;
                EXPECT_TRUE(race->early->execute("ALTER TABLE t ADD COLUMN extra TEXT"));
            }
            return 0;
        },
        &race);
    // By now early has added the column, so late's own ALTER has nothing left to add.
    // ensure_column still reports success because the column it was asked for exists.
    EXPECT_TRUE(ensure_column(late, "t", "extra", "TEXT"));
    EXPECT_TRUE(race.has_run);
    EXPECT_EQ(table_columns(late, "t"), (std::vector<std::string>{"id", "extra"}));
}

TEST(Database, PathTextNeverBecomesUriParameters) {
    DatabaseTempFolder folder;
    struct Case {
        std::string name;
    };
    // Read as a URI, these names would lose text or change: a question mark starts parameters, a
    // hash sign starts a fragment, and percent%41.db would become percentA.db.
    const Case cases[] = {
        {"plain.db"}, {"query?mode=ro.db"}, {"hash#frag.db"}, {"file:looks-like-uri.db"},
        {"percent%41.db"}, {"space and ünïcode.db"}, {"vfs?vfs=unix-none&cache=shared.db"},
    };
    for (const auto& c : cases) {
        const auto path = folder.path() / c.name;
        auto conn = Connection::open(path);
        ASSERT_TRUE(conn) << c.name << ": " << conn.error();
        ASSERT_TRUE(conn->execute("CREATE TABLE t (x); INSERT INTO t VALUES (1);")) << c.name;
        EXPECT_TRUE(fs::exists(path)) << c.name;
    }
    // Exactly one file per case means that no shortened or decoded name was created besides the
    // expected ones.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()),
              static_cast<long>(std::size(cases)));

    // The length of 10 keeps the NUL inside the name. SQLite takes paths as C strings and would
    // stop there, creating a file named cut, so open has to refuse the path.
    auto with_nul = Connection::open(folder.path() / std::string("cut\0off.db", 10));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), "unable to open database file");
    EXPECT_FALSE(fs::exists(folder.path() / "cut"));

    // These flags do not include the create flag, so a missing file is an error and is not made.
    auto read_only = Connection::open(folder.path() / "absent.db", SQLITE_OPEN_READONLY);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), "unable to open database file");
}

}  // namespace
}  // namespace orvel::db
