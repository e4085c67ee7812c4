/*
 * Exercises TRY inside functions that return Result and Status: a success is unwrapped, and an
 * error leaves the enclosing function at once.
 */
#include "core/result.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_digits(std::string_view text) {
    int sum = 0;
    // TRY returns out of sum_digits from inside the loop, so "1x2y" ends at x, and the 2 and y are
    // not parsed.
    for (char c : text) sum += TRY(parse_digit(c));
    return sum;
}

Status require_even(int value) {
    if (value % 2 != 0) return fail("odd");
    return {};
}

Result<int> halve(int value) {
    TRY(require_even(value));
    return value / 2;
}

TEST(Result, TryUnwrapsValuesAndPropagatesTheFirstError) {
    EXPECT_EQ(sum_digits("123").value(), 6);
    EXPECT_EQ(sum_digits("1x2y").error(), "not a digit: x");
}

TEST(Result, TryWorksAsAStatementOnStatus) {
    EXPECT_EQ(halve(8).value(), 4);
    EXPECT_EQ(halve(7).error(), "odd");
}

TEST(Result, TryMovesOutMoveOnlyValues) {
    auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(5); };
    auto use = [&]() -> Result<int> {
        // A unique_ptr cannot be copied, so this line compiles only while TRY moves the value out.
        auto owned = TRY(make());
        return *owned;
    };
    EXPECT_EQ(use().value(), 5);
}

}  // namespace
}  // namespace orvel
