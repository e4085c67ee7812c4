/*
 * Checks the text that write_front_matter_list appends for a key and its items, including the
 * escaping inside quotes and what remains after a failure.
 */
#include "core/front_matter_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvel {
namespace {

TEST(FrontMatterList, WritesEmptyAndQuotedLists) {
    struct Case {
        std::vector<std::string> items;
        std::string_view text;
    };
    // An empty list is written as [] because a key with nothing after it would read as null in
    // YAML.
    const Case cases[] = {
        {{}, "tags: []\n"},
        {{"a", "b\"c"}, "tags:\n  - \"a\"\n  - \"b\\\"c\"\n"},
        {{"line\nbreak\t\\"}, "tags:\n  - \"line\\nbreak\\t\\\\\"\n"},
        // DEL and the C1 controls are escaped; other characters stay raw.
        {{"\x7f" "a\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9"}, "tags:\n  - \"\\u007fa\\u0080\\u009f\xc2\xa0\xc3\xa9\"\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(write_front_matter_list(out, "tags", c.items).has_value());
        EXPECT_EQ(out, c.text);
    }
}

TEST(FrontMatterList, AnItemThatIsNotUtf8FailsKeepingWhatWasWritten) {
    std::string out = "---\n";
    const std::vector<std::string> items{"ok", "bad\xff"};
    // Items are written in turn, so the good one stays, while the bad one leaves not even its
    // dash.
    EXPECT_FALSE(write_front_matter_list(out, "links", items).has_value());
    EXPECT_EQ(out, "---\nlinks:\n  - \"ok\"\n");
}

}  // namespace
}  // namespace orvel
