/*
 * Compares length, substr and substring on two in-memory connections, one with SQLite's built-ins
 * and one after use_ascii_text_functions. Values, starts and counts are SQL fragments joined into
 * calls, and answer() turns the outcome of a call into a string, so that values, types and errors
 * are compared alike.
 */
#include "core/sqlite_text_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::db {
namespace {

// Values of every type: ASCII and longer characters, bytes that are not
// UTF-8, a NUL inside text and blob, numbers and NULL.
const std::vector<std::string> values = {
    "''",
    "'abc'",
    "'{\"accountRef\":\"account.42\",\"ciphertext\":\"orvel-field:v3:' || hex(zeroblob(900)) || '\"}'",
    "'café au lait'",
    "'日本語のテキスト'",
    "'a' || char(0) || 'bc'",
    "char(0) || 'x'",
    "CAST(x'80C3A9FFC0' AS TEXT)",
    "CAST(x'41E282' AS TEXT)",
    "CAST(x'C080808041' AS TEXT)",
    "x'00010203FF'",
    "x''",
    "1234567",
    "-12.5",
    "NULL",
};

const std::vector<std::string> starts = {"-5000000000", "-100", "-3", "-2", "-1", "0", "1", "2", "3",
                                         "7", "1000", "5000000001", "NULL", "'2'", "2.9"};
// The empty entry stands for a call without a count. 4294967298 is 2^32 + 2, so a count cut to 32
// bits would act as 2 and show up as a difference.
const std::vector<std::string> counts = {"", "-100", "-2", "-1", "0", "1", "2", "5", "1000", "4294967298", "NULL"};

// A call's answer as value and type, or its error.
std::string answer(Connection& connection, const std::string& call) {
    // quote() writes NULL as the word NULL, so the joined string is not itself NULL and a NULL
    // answer can still be compared.
    auto answered = connection.query_scalar<std::string>("SELECT quote(" + call + ") || ':' || typeof(" + call + ")");
    return answered ? *answered : "error " + answered.error();
}

TEST(SqliteTextFunctions, EveryValueAndOffsetAnswersAsSqliteAnswers) {
    std::vector<std::string> calls;
    for (const auto& value : values) {
        calls.push_back("length(" + value + ")");
        for (const auto& start : starts)
            for (const auto& count : counts)
                for (const char* name : {"substr", "substring"})
                    calls.push_back(std::string(name) + "(" + value + ", " + start +
                                    (count.empty() ? "" : ", " + count) + ")");
    }
    auto plain = Connection::open(":memory:");
    auto replaced = Connection::open(":memory:");
    ASSERT_TRUE(plain && replaced);
    ASSERT_TRUE(use_ascii_text_functions(*replaced));
    for (const auto& call : calls) EXPECT_EQ(answer(*replaced, call), answer(*plain, call)) << call;
}

}  // namespace
}  // namespace orvel::db
