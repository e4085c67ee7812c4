/*
 * Holds a replacement for SQLite's GLOB to SQLite's own answers. The matcher is first called
 * directly and compared with sqlite3_strglob. Then two in-memory connections run the same SQL, one
 * left as opened and the other changed by use_single_pass_glob, and their results must be equal.
 * The last case fills a table from the same patterns and texts, so patterns read from rows and
 * constant ones are both covered.
 */
#include "core/sqlite_glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::db {
namespace {

using namespace std::string_literals;

// Patterns of the single-pass form and near misses SQLite answers itself.
const std::vector<std::string> patterns = {
    "*[^A-Za-z0-9_-]*", "*[^0-9]*", "*[abc]*",  "*[^a-c-]*", "*[-a]*",    "*[a-]*", "*[^-]*",  "*[z-a]*",
    "*[^^]*",           "*[x^]*",   "*[*?]*",   "*[^]]*",    "*[]a]*",    "*[^]*",  "**[a]*",  "*[a]**",
    "*[a]b*",           "a*[b]*",   "*[a-c]",   "*[é]*",     "*[^é]*",    "*[]*",   "*[^a-]x]*",
};

const std::vector<std::string> texts = {
    "",          "abc",         "ABC-def_09", "ABC-def_09!", "a b",     "-",       "^",        "]",
    "*?",        "zzz",         "café",       "é",           "\xff",    "\xc0\x80", "a\0b"s,    "b\0!"s,
    "orvel-field:v3:" + std::string(3000, 'A'), "eyJ2ZXJzaW9uIjozfQ" + std::string(1, '=') + "x",
};

TEST(SqliteGlob, EveryPatternAndTextMatchesAsSqliteMatchesThem) {
    for (const auto& pattern : patterns)
        for (const auto& text : texts) {
            // sqlite3_strglob reads up to the first NUL, so only that part sets the expected
            // answer. For "b\0!"s and "*[^A-Za-z0-9_-]*" SQLite sees "b" and finds no match;
            // glob_matches is given the whole text and must not match on what follows the NUL.
            const std::string subject(text.c_str());
            const int expected = sqlite3_strglob(pattern.c_str(), subject.c_str()) == 0 ? 1 : 0;
            EXPECT_EQ(glob_matches(pattern, text), expected) << pattern << " on " << subject;
        }
}

// The GLOB operator, a NULL on either side and a partial index whose condition
// uses the pattern all answer as before the function was replaced.
TEST(SqliteGlob, AConnectionUsingItAnswersEveryQueryAsBefore) {
    auto plain = Connection::open(":memory:");
    auto replaced = Connection::open(":memory:");
    ASSERT_TRUE(plain && replaced);
    ASSERT_TRUE(use_single_pass_glob(*replaced));
    const char* queries[] = {
        "SELECT 'abc' GLOB '*[^a-c]*'",        "SELECT 'abcd' GLOB '*[^a-c]*'",  "SELECT NULL GLOB '*[^a]*'",
        "SELECT 'a' GLOB NULL",                 "SELECT 12 GLOB '*[^0-9]*'",      "SELECT 'x.y' GLOB 'x.*'",
        "SELECT glob('*[^A-Za-z0-9_-]*', 'Ab-_9')", "SELECT glob('*[^A-Za-z0-9_-]*', 'Ab=9')",
    };
    for (const char* query : queries) {
        // The optional carries SQL NULL, so NULL and 0 count as different answers. The assertion
        // below is about the query having run, not about its value.
        auto before = plain->query_scalar<std::optional<std::int64_t>>(query);
        auto after = replaced->query_scalar<std::optional<std::int64_t>>(query);
        ASSERT_TRUE(before && after) << query;
        EXPECT_EQ(*before, *after) << query;
    }
    for (auto* connection : {&*plain, &*replaced}) {
        // SQLite refuses a non-deterministic function in a partial index's condition, so this
        // succeeds only if the replacement is registered as deterministic.
        ASSERT_TRUE(connection->execute(
            "CREATE TABLE sealed (id INTEGER PRIMARY KEY, value TEXT);"
            "CREATE INDEX unsealed ON sealed (id) WHERE NOT coalesce(value NOT GLOB '*[^A-Za-z0-9_-]*', 0);"
            "INSERT INTO sealed (value) VALUES ('abc-DEF_1'), ('not sealed'), (NULL), ('x=y');"));
        // INDEXED BY makes the query fail, rather than fall back to a table scan, if the index
        // cannot serve it.
        auto ids = connection->query_all("SELECT id FROM sealed INDEXED BY unsealed "
                                         "WHERE NOT coalesce(value NOT GLOB '*[^A-Za-z0-9_-]*', 0) ORDER BY id",
                                         [](const Statement& row) { return row.column_int64(0); });
        ASSERT_TRUE(ids) << ids.error();
        // Row 1 has no character outside the set: NOT GLOB gives 1 and the outer NOT drops it. The
        // space in row 2 and the = in row 4 match, so NOT GLOB gives 0 and the row is kept. The
        // NULL in row 3 becomes 0 through coalesce and is kept too.
        EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 3, 4}));
    }
}

// A statement keeps a constant pattern's reading between rows; a pattern that
// changes from row to row is read for each row. Both answer as SQLite does.
TEST(SqliteGlob, PatternsKeptBetweenRowsAnswerAsSqliteDoes) {
    auto plain = Connection::open(":memory:");
    auto replaced = Connection::open(":memory:");
    ASSERT_TRUE(plain && replaced);
    ASSERT_TRUE(use_single_pass_glob(*replaced));
    for (auto* connection : {&*plain, &*replaced}) {
        ASSERT_TRUE(connection->execute("CREATE TABLE cases (pattern TEXT, subject TEXT)"));
        for (const auto& pattern : patterns)
            for (const auto& text : texts)
                ASSERT_TRUE(connection->run("INSERT INTO cases VALUES (?1, ?2)", pattern, std::string(text.c_str())));
    }
    // With an empty separator group_concat yields one 0 or 1 per row, so a single string
    // comparison covers all the pairs.
    for (const char* query : {"SELECT group_concat(subject GLOB pattern, '') FROM cases",
                              "SELECT group_concat(subject GLOB '*[^A-Za-z0-9_-]*', '') FROM cases",
                              "SELECT group_concat(subject GLOB '*[]a]*', '') FROM cases"}) {
        auto before = plain->query_scalar<std::string>(query);
        auto after = replaced->query_scalar<std::string>(query);
        ASSERT_TRUE(before && after) << query;
        EXPECT_EQ(*before, *after) << query;
    }
}

}  // namespace
}  // namespace orvel::db
