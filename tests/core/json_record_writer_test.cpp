/*
 * Builds one JSON object through chained calls and compares the finished text byte for byte, which
 * pins member order, spacing and escaping.
 */
#include "core/json_record_writer.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(JsonRecordWriter, WritesMembersInOrderWithUnsignedIntegers) {
    // The slash ends the hex escape \x01 and is itself written unescaped.
    const auto text = JsonRecordWriter()
                          .unsigned_integer("count", std::numeric_limits<std::uint64_t>::max())
                          .integer("delta", -3)
                          .optional_unsigned_integer("wall", std::nullopt)
                          .optional_unsigned_integer("retries", 4)
                          .text("note", "a\"\\\x01/é")
                          .finish();
    EXPECT_EQ(text, R"({"count":18446744073709551615,"delta":-3,"wall":null,"retries":4,"note":"a\"\\\u0001/é"})");
}

}  // namespace
}  // namespace orvel
