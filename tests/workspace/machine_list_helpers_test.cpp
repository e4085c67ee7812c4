/*
 * Checks that tag normalisation strips surrounding blanks, Unicode ones included, and drops tags
 * left empty, while order and duplicates stay.
 */
#include "workspace/machine_list_helpers.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(ContinuityListHelpers, MachineTagsAreTrimmedAndEmptyOnesDropped) {
    EXPECT_EQ(normalize_machine_tags({" a ", "", "  ", "a", "a", "\u00a0b c\u2003"}),
              (std::vector<std::string>{"a", "a", "a", "b c"}));
    EXPECT_TRUE(normalize_machine_tags({}).empty());
}

}  // namespace
}  // namespace orvel
