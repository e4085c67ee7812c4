#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "memory/runtime_import/runtime_memory_sections.h"

namespace orvel {
namespace {

TEST(RuntimeMemorySections, SplitAtLevelOneAndTwoHeadings) {
    const struct {
        std::string text;
        std::vector<std::string> sections;
    } cases[] = {
        {"# a\nx\n## b\ny\n### c\nz", {"# a\nx\n", "## b\ny\n### c\nz\n"}},
        {"intro\r\n# a\r\nx\ry", {"intro\n", "# a\nx\ny\n"}},
        {"#a\n#\tb\n# \nc", {"#a\n#\tb\n", "# \nc\n"}},
        {"\n\n# only\n", {"\n\n# only\n"}},
        {"   \n", {}},
    };
    for (const auto& test : cases) {
        const auto split = split_runtime_memory_sections(test.text, 200);
        EXPECT_EQ(split.sections, test.sections) << test.text;
        EXPECT_FALSE(split.stopped_at_limit);
    }
    EXPECT_EQ(normalize_import_line_breaks("a\r\nb\rc"), "a\nb\nc");
    EXPECT_EQ(normalize_import_line_breaks_cr("a\r\nb"), "a\n\nb");
}

TEST(RuntimeMemorySections, LimitsOfSectionsAndLines) {
    const auto limited = split_runtime_memory_sections("# a\n1\n# b\n2\n# c\n3", 2);
    EXPECT_EQ(limited.sections, (std::vector<std::string>{"# a\n1\n", "# b\n2\n"}));
    EXPECT_TRUE(limited.stopped_at_limit);
    EXPECT_FALSE(split_runtime_memory_sections("# a\n1\n# b\n2\n", 2).stopped_at_limit);
    EXPECT_TRUE(split_runtime_memory_sections("x", 0).stopped_at_limit);
    EXPECT_FALSE(split_runtime_memory_sections(" \n", 0).stopped_at_limit);

    // A 20,000-byte line of two-byte characters is cut on a character boundary.
    std::string long_line;
    for (int i = 0; i < 10000; ++i) long_line += "\xC3\xA9";
    const auto cut = split_runtime_memory_sections("# head\n" + long_line + "\nafter", 200);
    ASSERT_EQ(cut.sections.size(), 3u);
    EXPECT_EQ(cut.sections[0], "# head\n");
    EXPECT_EQ(cut.sections[1].size(), 16001u);
    EXPECT_TRUE(is_valid_utf8(cut.sections[1]));
    EXPECT_EQ(cut.sections[2], "after\n");
}

TEST(RuntimeMemoryScreening, EachRuleRejectsAndItsNeighbourPasses) {
    const std::string github = std::string("gh") + "p_" + std::string(20, 'A');
    const struct {
        std::string text;
        std::optional<std::string_view> reason;
    } cases[] = {
        {"Ordinary notes about the build system.", std::nullopt},
        {"Ordinary notes\x01 about the build system.", "control characters"},
        {"Ordinary notes\xC2\x85 about the build system.", "control characters"},
        {"Tabs\tand\r\nline ends are fine in notes.", std::nullopt},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc", "private key material"},
        {"-----begin ec private key-----\nabc", "private key material"},
        {"Mirror at https://deploy:hunter2@example.com/repo", "credential-bearing URL"},
        {"Mirror at https://example.com/user@host today", std::nullopt},
        {"The CI uses " + github + " for pushes", "known token shape"},
        {"The key id AKIA" + std::string(16, 'Q') + " belongs to CI", "known token shape"},
        {"The key id AKIA" + std::string(15, 'Q') + " is too short", std::nullopt},
        {"Header is Bearer abcdefghijklmnop for the API", "authorization bearer value"},
        {"The admin password: letmein for the box", "credential-like assignment"},
        {"Remember the password rules of the team.", std::nullopt},
        {"The token is abcdefgh12345678 for staging", "generic credential language with a possible value"},
        {"sha256: " + std::string(64, 'a'), std::nullopt},
        {"- commit " + std::string(40, 'b'), std::nullopt},
        {std::string(40, 'c') + "\nnothing else here", "unlabeled or malformed hexadecimal credential shape"},
        {"value " + std::string(30, 'd') + " in notes", "unlabeled or malformed hexadecimal credential shape"},
        {"Note wxyzWXYZ6789wxyzWXYZ6789wxyzWX here", "entropy-shaped value"},
        {"Note wxyWX789wxyWX789wxyWX789wxyWX7 here", std::nullopt},
        {"Note wxyz6789wxyz6789wxyz6789wxyz67 here", std::nullopt},
        {"My secret, see wxyzWXYZ6789wxyzWXYZ6789wxyzWX now", "sensitive language with entropy-shaped value"},
        {"A line first\nthen (wxyzWXYZ6789wxyzWXYZ6789wxyzWX).", "entropy-shaped value"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(screen_runtime_memory_section(test.text), test.reason) << test.text;
    }
}

TEST(RuntimeMemoryScreening, SizeBuckets) {
    EXPECT_EQ(runtime_memory_size_bucket(1023), "under_1_kib");
    EXPECT_EQ(runtime_memory_size_bucket(1024), "1_to_4_kib");
    EXPECT_EQ(runtime_memory_size_bucket(4095), "1_to_4_kib");
    EXPECT_EQ(runtime_memory_size_bucket(4096), "4_to_16_kib");
}

}  // namespace
}  // namespace orvel
