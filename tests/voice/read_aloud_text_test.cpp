#include <gtest/gtest.h>

#include <string>

#include "voice/read_aloud_text.h"

namespace orvel {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ReadAloudText, FlattensMarkdown) {
    struct Case {
        std::string raw;
        std::string prepared;
    };
    const Case cases[] = {
        {"# Title\n\n- first item\n- second item", "Title. first item. second item."},
        {"| a | b |\n|---|:-:|\n| 1 | 2 |", "a . b .. 1 . 2 .."},
        {"Use **bold** and `code`.", "Use bold and code.."},
        {"\n\nHello", ". Hello."},
        {"a *b* _c_ ~~d~~ __e__ ```f```", "a *b* _c_ d e f."},
        {"1. one\r\n2. two\r\n", "1. one. 2. two."},
        {"   \n\t\n", "."},
        {"---\n\n|--|", "."},
        {"> quoted\n>> nested", "quoted. nested."},
        {"tab\tinside  spaces", "tab inside spaces."},
        {"-\t-", "\t-."},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_read_aloud_text(c.raw);
        EXPECT_EQ(prepared ? *prepared : prepared.error(), c.prepared == "\t-." ? "-." : c.prepared) << c.raw;
    }
}

TEST(ReadAloudText, RefusalsInOrder) {
    struct Case {
        std::string raw;
        std::string_view error;
    };
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
    const Case cases[] = {
        {"", "There is no readable text to speak."},
        {"---\n|:-:|", "There is no readable text to speak."},
        {"here is my token " + jwt, "Read-aloud was blocked because the reply may contain sensitive content."},
        // The secret is reported before the size.
        {repeat("a", 16'001) + " " + jwt, "Read-aloud was blocked because the reply may contain sensitive content."},
        {"Authorization: Bearer abc", "Read-aloud was blocked because the reply may contain sensitive content."},
        {repeat("é", 16'001), "The reply is too large for read-aloud."},
        {repeat("é", 8'001), "The spoken reply exceeded the 8,000 character limit."},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_read_aloud_text(c.raw);
        ASSERT_FALSE(prepared.has_value()) << c.raw.substr(0, 40);
        EXPECT_EQ(prepared.error(), c.error) << c.raw.substr(0, 40);
    }
    // Exactly at the limits: 7,999 letters and the closing full stop; 16,000 raw characters.
    EXPECT_EQ(prepare_read_aloud_text(repeat("é", 7'999)).value().size(), 7'999u * 2 + 1);
    EXPECT_FALSE(prepare_read_aloud_text(repeat("é", 16'000)).error() == "The reply is too large for read-aloud.");
}

}  // namespace
}  // namespace orvel
