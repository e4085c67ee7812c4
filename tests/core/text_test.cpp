/*
 * Tests text helpers with tables of input and expected output. Two slug functions are covered,
 * which differ in how they treat a run of other characters, along with trimming, UTF-8 checks,
 * prefixes and splitting. Many inputs are multi-byte or ill-formed, since the helpers are given
 * bytes but have to respect whole characters.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(SlugifyText, KeepsLowerCaseLettersAndDigitsJoinedBySingleHyphens) {
    struct Case {
        std::string_view input, expected;
    };
    // A run of other characters gives one hyphen, and none at either end: in "Café au lait" the é
    // and the space after it share one, giving "caf-au-lait".
    const Case cases[] = {
        {"Hello World", "hello-world"}, {"  --Hello,  World!-- ", "hello-world"}, {"a1_B2", "a1-b2"},
        {"", ""},                       {"!!!", ""},                             {"Caf\u00e9 au lait", "caf-au-lait"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify_text(c.input), c.expected) << c.input;
}

TEST(TrimUnicodeWhitespace, StripsEveryWhiteSpaceScalarAtBothEnds) {
    struct Case {
        std::string_view input, expected;
    };
    // Trimming stops at an ill-formed byte, so the spaces inside the two \xFF stay. \xC2 also
    // begins U+0085 and U+00A0, so that lead byte alone must not count as white space.
    const Case cases[] = {
        {"", ""},
        {"x", "x"},
        {"  x  ", "x"},
        {"\t\n\r\v\f x y \t", "x y"},
        {"\u00A0x\u00A0", "x"},              // no-break space
        {"\u3000x\u3000", "x"},              // ideographic space
        {"\u2028\u2029x\u0085", "x"},        // line and paragraph separators, next line
        {"\u1680\u2000\u200Ax\u202F\u205F", "x"},
        {"\u200Bx", "\u200Bx"},              // zero-width space is not White_Space
        {"\uFEFFx", "\uFEFFx"},              // nor is the byte order mark
        {" a\u00A0b ", "a\u00A0b"},          // inner white space stays
        {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes are not white space
        {" \xC2", "\xC2"},                   // truncated sequence at the end
        {" \u00E9 ", "\u00E9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << c.input;
}

TEST(NonEmptyTrimmed, AbsentWhenNothingIsLeft) {
    EXPECT_EQ(non_empty_trimmed(std::nullopt), std::nullopt);
    EXPECT_EQ(non_empty_trimmed(""), std::nullopt);
    EXPECT_EQ(non_empty_trimmed(" \t  \t"), std::nullopt);
    EXPECT_EQ(non_empty_trimmed("\u3000\u00A0"), std::nullopt);
    EXPECT_EQ(non_empty_trimmed("  x  "), "x");
    std::optional<std::string> owned = " value\n";
    EXPECT_EQ(non_empty_trimmed(owned), "value");
}

TEST(SlugifyCredentialSegment, MapsEachScalarToOneByteAndTrimsHyphens) {
    struct Case {
        std::string_view input, expected;
    };
    // Unlike in slugify_text, runs are not merged: "a__b" keeps two hyphens. Trimming applies to
    // the mapped hyphens too, so the one that replaces the emoji goes and "ok" is left.
    const Case cases[] = {
        {"  OpenRouter!  ", "openrouter"},
        {"Open AI", "open-ai"},
        {"a__b", "a--b"},
        {"--Grok--", "grok"},
        {"x.ai_v2", "x-ai-v2"},
        {"\u00C9cole", "cole"},       // a leading non-ASCII letter goes with its hyphen
        {"caf\u00E9 bar", "caf--bar"},  // one hyphen per scalar value, not per byte
        {"\U0001F600ok", "ok"},
        {"!?.", ""},
        {"", ""},
        {"ABC123", "abc123"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify_credential_segment(c.input), c.expected) << c.input;
}

TEST(IsValidUtf8, RefusesIllFormedSequences) {
    struct Case {
        std::string_view input;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\u00E9\u3000\U0010FFFF", true},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.input), c.valid) << ::testing::PrintToString(c.input);

    // ASCII runs are checked eight bytes at a time: a bad byte or a sequence is
    // found wherever it falls against those words.
    for (std::size_t at = 0; at <= 17; ++at) {
        // The offsets cover both eight-byte words and the start of a third. At 7, \xC3 is the last
        // byte of the first word and \xA9 the first of the second.
        for (std::string_view inserted : {"\xC3", "\x80", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
            const std::string text = std::string(at, 'a') + std::string(inserted) + std::string(17 - at, 'b');
            // The one-byte insertions are ill-formed and the longer ones are whole sequences, so
            // the size gives the expected answer.
            EXPECT_EQ(is_valid_utf8(text), inserted.size() > 1) << at << ::testing::PrintToString(text);
        }
    }
}

TEST(Utf8Prefix, NeverSplitsASequence) {
    // The é takes bytes 3 and 4, so a limit of 3 drops it whole.
    EXPECT_EQ(utf8_prefix_within_bytes("ab\u00E9", 3), "ab");
    EXPECT_EQ(utf8_prefix_within_bytes("ab\u00E9", 4), "ab\u00E9");
    EXPECT_EQ(utf8_prefix_within_bytes("\u3000", 2), "");
    // This limit counts characters, not bytes: the two kept here take four bytes. A count past the
    // end gives the whole text.
    EXPECT_EQ(utf8_prefix_scalars("\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9");
    EXPECT_EQ(utf8_prefix_scalars("ab", 5), "ab");
}

TEST(SplitOnChar, KeepsEmptyPiecesAtEitherEndAndBetween) {
    using Pieces = std::vector<std::string_view>;
    // A text with n separators gives n + 1 pieces, so empty text gives one empty piece, not none.
    EXPECT_EQ(split_on_char("", '\t'), Pieces{""});
    EXPECT_EQ(split_on_char("a\t\tb", '\t'), (Pieces{"a", "", "b"}));
    EXPECT_EQ(split_on_char("\na\n", '\n'), (Pieces{"", "a", ""}));
}

TEST(AsciiAlnumLowercase, KeepsOnlyLettersAndDigitsLowered) {
    EXPECT_EQ(ascii_alnum_lowercase("API-Key"), "apikey");
    EXPECT_EQ(ascii_alnum_lowercase("refresh_token 2"), "refreshtoken2");
    // Both bytes of the é are dropped and nothing marks the gap.
    EXPECT_EQ(ascii_alnum_lowercase("to\xc3\xa9ken"), "token");
    EXPECT_EQ(ascii_alnum_lowercase("._- "), "");
}

}  // namespace
}  // namespace orvel
