/*
 * Holds the strict JSON functions to exact answers on fixed texts and to agreement with one
 * another on many more. The same text goes to the key-sorting reader, the reader that keeps
 * written order or the check that returns a bare yes or no, and their answers are compared. Tables
 * state the expected answer at the edges of the grammar, number range, UTF-8 and nesting bound,
 * and a seeded generator adds damaged texts. The last tests compare the compact and pretty writers
 * with literal output.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace orvel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// nested_arrays(3) is [[[]]], three levels with an empty innermost array. The bound tests rely on
// the depth being exact; a depth of 0 gives an empty text, which is no JSON value.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceAround) {
    EXPECT_EQ(parse_json_strict(" {\"a\": [1, 2]}\n").value(), json({{"a", {1, 2}}}));
    EXPECT_EQ(parse_json_strict("[true,false,true]").value(), json({true, false, true}));
    EXPECT_EQ(parse_json_strict("\"x\"").value(), json("x"));
    EXPECT_EQ(parse_json_strict("null").value(), json(nullptr));
    // The same key in sibling objects is not a duplicate.
    EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])").has_value());
    EXPECT_TRUE(parse_json_strict(R"({"a":{"a":{"a":1}}})").has_value());
}

TEST(StrictJson, Refusals) {
    struct Case {
        std::string_view text, error;
    };
    // Columns count from 1 and offsets from 0. In the fourth row {"a":1} fills seven bytes and a
    // space the eighth, so the second brace is column 9. The rows with a NUL byte pass their
    // length, since a view made from a bare literal would end at that byte.
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate key `a`"},
        {R"({"outer":{"k":1,"x":[],"k":true}})", "duplicate key `k`"},
        {R"([{"ok":1},{"id":1,"id":1}])", "duplicate key `id`"},
        {R"({"a":1} {"b":2})", "trailing characters after the JSON value at line 1, column 9"},
        {"1 2", "trailing characters after the JSON value at line 1, column 3"},
        {"{}x", "trailing characters after the JSON value at line 1, column 3"},
        {"\xEF\xBB\xBF{}", "byte order mark before the JSON value"},
        {std::string_view("{}\0{\"x\":1}", 10), "NUL byte at offset 2 is not JSON"},
        {std::string_view("\"a\0\"", 4), "NUL byte at offset 2 is not JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_strict(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error);
        auto ordered = parse_json_strict_ordered(c.text);
        ASSERT_FALSE(ordered.has_value()) << c.text;
        EXPECT_EQ(ordered.error(), c.error);
    }
}

TEST(StrictJson, SyntaxErrorsCarryNlohmannsCause) {
    for (std::string_view text : {"", "{", "[1,]", "{\"a\" 1}", "\"\xFF\"", "\"\\ud800\"", "1e400", "'a'", "/* */1"}) {
        auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // nlohmann's messages open with a bracketed exception name and id; the reader must strip
        // that and still leave a cause.
        EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
        EXPECT_FALSE(parsed.error().empty());
    }
    // The closing bracket is the fourth byte, hence column 4. The rest is nlohmann's own wording,
    // so a change there shows up here.
    EXPECT_EQ(parse_json_strict("[1,]").error(),
              "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', "
              "'{', or a literal");
}

// Equal with the same number kinds at every depth (== takes 1u and 1 as equal).
bool same_value(const json& sorted, const ordered_json& ordered) {
    if (sorted.type() != ordered.type()) return false;
    if (sorted.is_object()) {
        // Equal sizes plus each ordered key found in the sorted object mean the same set of keys.
        // Member order is left out, since the two types differ in it by design.
        if (sorted.size() != ordered.size()) return false;
        for (const auto& [key, member] : ordered.items())
            if (!sorted.contains(key) || !same_value(sorted.at(key), member)) return false;
        return true;
    }
    if (sorted.is_array()) {
        if (sorted.size() != ordered.size()) return false;
        for (std::size_t i = 0; i < sorted.size(); ++i)
            if (!same_value(sorted[i], ordered[i])) return false;
        return true;
    }
    // Just scalars get here. Comparing their dumps tells -0.0 from 0.0, which == on doubles takes
    // as equal.
    return sorted.dump() == ordered.dump();
}

TEST(StrictJson, TheSortedReaderReadsAndRefusesAsTheOrderedOne) {
    // The sorted reader takes the common texts in a quicker way; the ordered one
    // always through the general parser, so each text must come out the same.
    const std::string_view texts[] = {
        "0", "-0", "7", "-7", "123456789012345678", "-123456789012345678", "1234567890123456789",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "01", "-",
        "-01", "+1", "1.5", "1e3", "1E+3", "-0.0", "0.", ".5", "1.", "1e", "2 ", " \t\r\n[ 1 , 2 ]\n", "\f1",
        "true", "false", "null", "tru", "nulls", "True", "\"\"", "\"plain text, eight bytes and more\"",
        "\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", "\"\\u00e9 \\u0000 \\ud83d\\ude00\"", "\"\\ud800\"",
        "\"\\x\"", "\"\\\"", "\"tab\tinside\"", "\"\x7f del\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and ASCII after\"",
        "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "\"unclosed",
        "{}", "[]", "{ }", "[ ]", R"({"a":1,"b":[true,null,{"c":"d"}],"":{}})", R"({"b":1,"a":2})",
        R"({"a":1,"a":2})", R"({"a":{"k":1},"b":{"k":2}})", R"({"a" 1})", R"({"a":1,})", "[1,]", "[,1]", "{,}",
        R"({1:2})", "[1 2]", "[1}", "{\"a\":1]", "[[[]]]", "1 2", "{}x", "[\"a\"]\"b\"", "",
        " ", R"({"summary":"Quarn turn queued","proof":{"model":"m","retryOf":null,"count":3,"ok":true}})",
    };
    for (const std::string_view text : texts) {
        auto sorted = parse_json_strict(text);
        auto ordered = parse_json_strict_ordered(text);
        // PrintToString escapes the text, as several of these hold control bytes or malformed
        // UTF-8. The assertion must stop here on a mismatch, or the branch below would read a
        // value or an error that is not there.
        ASSERT_EQ(sorted.has_value(), ordered.has_value()) << ::testing::PrintToString(text);
        if (sorted)
            EXPECT_TRUE(same_value(*sorted, *ordered)) << ::testing::PrintToString(text);
        else
            EXPECT_EQ(sorted.error(), ordered.error()) << ::testing::PrintToString(text);
    }
    // At the nesting bound and one past it.
    for (int depth : {3, 4}) {
        auto sorted = parse_json_strict(nested_arrays(depth), 3);
        auto ordered = parse_json_strict_ordered(nested_arrays(depth), 3);
        ASSERT_EQ(sorted.has_value(), ordered.has_value()) << depth;
        if (!sorted) {
            EXPECT_EQ(sorted.error(), ordered.error());
        }
    }
    const std::string objects = R"({"a":{"b":{"c":{}}}})";
    EXPECT_EQ(parse_json_strict(objects, 3).error(), parse_json_strict_ordered(objects, 3).error());
    EXPECT_TRUE(parse_json_strict(objects, 4).has_value());
}

TEST(StrictJson, NestingIsBounded) {
    // Without a second argument the bound is 128. The bound itself is accepted and one level more
    // is refused, and the message names the bound in force.
    EXPECT_TRUE(parse_json_strict(nested_arrays(128)).has_value());
    EXPECT_EQ(parse_json_strict(nested_arrays(129)).error(), "nesting deeper than 128 levels");
    EXPECT_TRUE(parse_json_strict(nested_arrays(127), 127).has_value());
    EXPECT_EQ(parse_json_strict(nested_arrays(128), 127).error(), "nesting deeper than 127 levels");
    EXPECT_EQ(parse_json_strict(R"({"a":{"b":{}}})", 2).error(), "nesting deeper than 2 levels");
    // Far past the bound, the reader stops early instead of exhausting the stack.
    EXPECT_FALSE(parse_json_strict(std::string(1'000'000, '[')).has_value());
}

// The check that builds nothing answers as the reader does.
TEST(StrictJson, TheCheckAcceptsWhatTheReaderAccepts) {
    const std::string_view texts[] = {
        R"({"a":1,"b":[true,null,"x",1.5e3,-2]})", R"({"a":1,"a":2})", R"([{"id":1},{"id":1}])",
        R"({"outer":{"k":1,"x":[],"k":true}})", R"({"a":1} {"b":2})", "1 2", "{}x", "\xEF\xBB\xBF{}",
        std::string_view("{}\0{\"x\":1}", 10), "\"\xC3\x28\"", "\"\xE2\x82\xAC\"", "", "   ", "[1,]", "nul",
        "18446744073709551616", R"("\ud800")"};
    for (const auto text : texts) EXPECT_EQ(is_strict_json(text), parse_json_strict(text).has_value()) << text;
    // The check reads the text itself rather than the reader's tokens: each rule
    // the reader applies, and the edges of each.
    struct Case {
        std::string_view text;
        bool accepted;
    };
    // Holds k0 to k99 and is left without its closing brace, so that the variants below can add a
    // different last member.
    const std::string many_keys = [] {
        std::string text = "{";
        for (int index = 0; index < 100; ++index) text += (index ? ",\"k" : "\"k") + std::to_string(index) + "\":1";
        return text;
    }();
    const std::string many_keys_closed = many_keys + "}", many_keys_repeated = many_keys + ",\"k99\":2}",
                      many_keys_escaped = many_keys + ",\"k\\u0030\":2}";
    // A count of digits does not settle overflow: 1 with 308 zeros and 309 nines both have 309
    // digits, but the first is 1e308, which a double holds, and the second is close to 1e309,
    // which it cannot.
    const std::string long_integer = std::string(308, '9'), largest_power = "1" + std::string(308, '0'),
                      longer_integer = std::string(309, '9');
    // The first nonzero digit stands 401 places after the point, so the value is 1e-401 times
    // 1e700, or 1e299. Judging by the exponent alone would refuse it.
    const std::string tiny_fraction = "0." + std::string(400, '0') + "1e700";
    // In the number rows 0.1e309 is 1e308 and accepted, 0.1e310 is 1e309 and refused, and 1e-400
    // shrinks to zero, which is no overflow. The UTF-8 rows lie on both sides of the permitted
    // ranges: C1 BF is overlong and refused, C2 80 is the first two-byte character and accepted. A
    // literal such as "\xC2\xA0" "1" is split because a hex escape takes the hex digits after it.
    const Case cases[] = {
        // Keys are compared after unescaping, in the object they belong to.
        {R"({"a":1,"\u0061":2})", false}, {R"({"\/":1,"/":2})", false}, {R"({"\n":1,"\u000a":2})", false},
        {"{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}", false}, {"{\"\\u00e9\":1,\"\xC3\xA9\":2}", false},
        {R"({"a\u0000":1,"a":2})", true}, {R"({"a\u0000":1,"a\u0000":2})", false},
        {R"({"ab":1,"a":2,"b":3})", true}, {R"({"a":{"a":1},"b":{"a":1}})", true},
        {R"({"a":{"x":1,"x":2},"b":3})", false}, {R"({"a":[{"k":1}],"k":2})", true},
        {R"({"":1,"":2})", false}, {R"({"":1," ":2})", true},
        {many_keys_closed, true}, {many_keys_repeated, false}, {many_keys_escaped, false},
        // Strings: escapes, control bytes, surrogates, UTF-8.
        {R"("\u0000")", true}, {R"("\uD83D\uDE00")", true}, {R"("\ud800")", false}, {R"("\udc00")", false},
        {R"("\ud800\u0041")", false}, {R"("\ud800x")", false}, {R"("\ud800\ud800")", false},
        {R"("\u12")", false}, {R"("\u12g4")", false}, {R"("\x41")", false}, {R"("\'")", false}, {"\"\\", false},
        {"\"a\tb\"", false}, {"\"\x1f\"", false}, {"\"\x7f\"", true}, {"\"abc", false},
        {"\"\xC0\x80\"", false}, {"\"\xC1\xBF\"", false}, {"\"\xC2\x80\"", true}, {"\"\xE0\x9F\xBF\"", false},
        {"\"\xE0\xA0\x80\"", true}, {"\"\xED\xA0\x80\"", false}, {"\"\xED\x9F\xBF\"", true},
        {"\"\xF0\x8F\xBF\xBF\"", false}, {"\"\xF4\x8F\xBF\xBF\"", true}, {"\"\xF4\x90\x80\x80\"", false},
        {"\"\xF5\x80\x80\x80\"", false}, {"\"\xFF\"", false}, {"\"\x80\"", false}, {"\"\xE2\x82\"", false},
        {"\"\xE2\x82", false}, {"\"0123456789abcdef0123456789abcdef\xE2\x82\xAC" "0123456789abcdef\"", true},
        {"\"0123456789abcdef0123456789abcde\x01\"", false},
        // Numbers: grammar, integers past 64 bits, overflow to infinity.
        {"0", true}, {"-0", true}, {"01", false}, {"-01", false}, {"-", false}, {"1.", false}, {".5", false},
        {"1e", false}, {"1e+", false}, {"1E+5", true}, {"1e-5", true}, {"+1", false}, {"1.5e3", true},
        {"0.0e0", true}, {"1x", false}, {"- 1", false}, {"18446744073709551615", true},
        {"-9223372036854775809", true}, {"1e308", true}, {"1e309", false}, {"-1e309", false},
        {"1.7976931348623157e308", true}, {"1.7976931348623159e308", false}, {"17976931348623157e292", true},
        {"0.1e309", true}, {"0.1e310", false}, {"0.01e310", true}, {"10e308", false}, {"1e-400", true}, {"-1e-400", true},
        {"1e99999999999999999999999", false}, {"1e-99999999999999999999999", true}, {"0e99999", true},
        {"0.000e99999", true}, {long_integer, true}, {largest_power, true}, {longer_integer, false}, {tiny_fraction, true},
        {"[1e400]", false}, {R"({"n":-1e400})", false},
        // Literals, white space, structure.
        {"true", true}, {"tru", false}, {"True", false}, {"nulll", false}, {"falsex", false},
        {" \t\r\n[ 1 , 2 ]\n ", true}, {"\f1", false}, {"\v1", false}, {"\xC2\xA0" "1", false},
        {"[1 2]", false}, {"[,1]", false}, {"{,}", false}, {R"({"a"})", false}, {R"({"a":})", false},
        {R"({"a" : 1 , "b" : 2})", true}, {R"({1:2})", false}, {"[", false}, {"]", false}, {"{]", false},
        {"[}", false}, {R"({"a":1]})", false}, {"'a'", false}, {"[1,2", false}, {R"({"a":1,})", false},
        {"\xEF\xBB\xBF" "1", false}, {std::string_view("1\0", 2), false}, {std::string_view("\"\0\"", 3), false},
        {"\"\xEF\xBB\xBF\"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_strict(c.text).has_value(), c.accepted) << "reader: " << ::testing::PrintToString(c.text);
        EXPECT_EQ(is_strict_json(c.text), c.accepted) << "check: " << ::testing::PrintToString(c.text);
    }
    for (const int depth : {127, 128, 129}) {
        EXPECT_EQ(is_strict_json(nested_arrays(depth)), parse_json_strict(nested_arrays(depth)).has_value()) << depth;
        EXPECT_EQ(is_strict_json(nested_arrays(depth), 127), parse_json_strict(nested_arrays(depth), 127).has_value());
    }
    // The text is unclosed and so refused anyway; what counts is that a million openers do not
    // exhaust the stack.
    EXPECT_FALSE(is_strict_json(std::string(1'000'000, '[')));
    // Objects and arrays count alike towards the bound.
    EXPECT_TRUE(is_strict_json(R"({"a":[{"b":{}}]})", 4));
    // Object, array, object, object makes four levels, one more than this bound.
    EXPECT_FALSE(is_strict_json(R"({"a":[{"b":{}}]})", 3));
    EXPECT_EQ(is_strict_json("[[[]]]", 0), parse_json_strict("[[[]]]", 0).has_value());
    EXPECT_EQ(is_strict_json("1", 0), parse_json_strict("1", 0).has_value());
}

// Texts made of JSON's pieces and then damaged a byte or a few at a time: the
// check and the reader agree on every one.
TEST(StrictJson, TheCheckAndTheReaderAgreeOnDamagedTexts) {
    // The fixed seed makes the engine repeat its numbers on each run. How the distribution maps
    // them is up to the standard library, so another library may build other texts.
    std::mt19937 random(20261231);
    // Gives 0 to count - 1. The count must not be 0, because the unsigned subtraction would wrap
    // round to a huge upper end.
    const auto pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    const std::string_view scalars[] = {
        "0", "-0", "12", "-7", "1.5", "2e3", "1E-2", "18446744073709551616", "1e308", "1.7976931348623157e308",
        "true", "false", "null", R"("")", R"("plain text")", R"("\u00e9\n\"")", R"("\ud83d\ude00")", "\"\xC3\xA9\"",
        "\"\xF0\x9F\x98\x80\"", R"("0123456789abcdef0123456789abcdef")"};
    // Raw key contents, escapes included. a, / and é each appear in two spellings, so a small
    // object often repeats a key once unescaped.
    const std::string_view keys[] = {"a", "b", "\\u0061", "\\/", "/", "\xC3\xA9", "\\u00e9", "", "id"};
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        // Past depth 4 the pick is 0, a scalar, which ends the recursion; undamaged texts thus
        // nest at most five levels. Up to there two picks in four are scalars, 2 is an array and 3
        // an object.
        const auto kind = pick(depth > 4 ? 1 : 4);
        if (kind == 0 || kind == 1) return std::string(scalars[pick(std::size(scalars))]);
        std::string text = kind == 2 ? "[" : "{";
        const std::size_t members = pick(4);
        for (std::size_t index = 0; index < members; ++index) {
            if (index) text += pick(8) ? "," : " , ";
            if (kind == 3) text += "\"" + std::string(keys[pick(std::size(keys))]) + "\":";
            text += value(depth + 1);
        }
        return text + (kind == 2 ? "]" : "}");
    };
    const std::string_view damage[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", " ", "0", "e", "-", ".", "u",
                                       "\xC3", "\xA9", "\xED", "\xA0", "\x01", std::string_view("\0", 1), "\xEF\xBB\xBF",
                                       "\\ud800", "\\udc00", "9999", "e400"};
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = value(0);
        // No change at all comes up in about a quarter of the rounds. At the default bound such a
        // text can be refused only for a repeated key.
        const std::size_t changes = pick(4);
        for (std::size_t change = 0; change < changes && !text.empty(); ++change) {
            // The position may equal the size, where insert appends. The other two cases need a
            // byte to remove or replace, hence their tests.
            const std::size_t at = pick(text.size() + 1);
            const auto piece = damage[pick(std::size(damage))];
            switch (pick(3)) {
                case 0: text.insert(at, piece); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text.replace(at, 1, piece);
            }
        }
        const bool read = parse_json_strict(text).has_value();
        accepted += read ? 1 : 0;
        ASSERT_EQ(is_strict_json(text), read) << ::testing::PrintToString(text);
        // A bound of 2 mixes nesting refusals with the damage; the default bound is out of reach
        // for texts this shallow.
        ASSERT_EQ(is_strict_json(text, 2), parse_json_strict(text, 2).has_value()) << ::testing::PrintToString(text);
    }
    // Both answers came up often enough to mean something.
    EXPECT_GT(accepted, 2000);
    // The two limits are a tenth and nine tenths of the 20000 rounds.
    EXPECT_LT(accepted, 18000);
}

// The check finds an object's repeated key by a short print of each key first:
// keys that share a print (the same length, the same first and last bytes)
// and differ in one byte anywhere are still told apart, and the same key
// written with or without an escape is still one key, in objects small enough
// to be looked along and in large ones alike.
TEST(StrictJson, TheCheckComparesKeysThatShareAPrintByteForByte) {
    struct Case {
        std::string text;
        bool accepted;
    };
    std::vector<Case> cases;
    // Puts the filler members first, each with a comma after it, so keys must not be empty. The
    // keys go in as raw JSON, which lets a caller pass escapes.
    const auto object = [](const std::vector<std::string>& keys, std::size_t filler) {
        std::string text = "{";
        for (std::size_t index = 0; index < filler; ++index) text += "\"filler" + std::to_string(index) + "\":0,";
        for (std::size_t index = 0; index < keys.size(); ++index) text += (index ? ",\"" : "\"") + keys[index] + "\":1";
        return text + "}";
    };
    // With the two or three keys added, the objects run from 2 to 63 members. The key sizes
    // include the neighbours on both sides of 4, 8 and 16.
    for (const std::size_t filler : {0u, 3u, 47u, 60u})
        for (const std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 24u, 33u}) {
            const std::string key(size, 'k');
            for (std::size_t at = 0; at < size; ++at) {
                std::string other = key;
                other[at] = 'q';
                cases.push_back({object({key, other}, filler), true});
                // The x between them keeps the repeat from being adjacent, so comparing neighbours
                // alone would miss it.
                cases.push_back({object({other, "x", other}, filler), false});
                // The one byte written as an escape: the same key, and one that differs.
                std::string escaped = key.substr(0, at) + "\\u0071" + key.substr(at + 1);
                cases.push_back({object({other, escaped}, filler), false});
                cases.push_back({object({key, escaped}, filler), true});
            }
            // Runs of k that differ in length alone; for size 1 the shortest is the empty key.
            cases.push_back({object({key, key + "k", key.substr(1)}, filler), true});
            cases.push_back({object({key, key + "k", key}, filler), false});
        }
    // A key that differs only in a byte past its eighth from the end and the start.
    cases.push_back({R"({"abcdefgh1ijklmnop":1,"abcdefgh2ijklmnop":2})", true});
    cases.push_back({R"({"abcdefgh1ijklmnop":1,"abcdefgh\u0031ijklmnop":2})", false});
    // The same key in a nested object and its parent, and in siblings, is no repeat.
    cases.push_back({R"({"abcdefghijklmnopq":{"abcdefghijklmnopq":1},"b":[{"abcdefghijklmnopq":2}]})", true});
    cases.push_back({R"({"a":{"abcdefghijklmnopq":1,"b":2,"abcdefghijklmnopq":3}})", false});
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_strict(c.text).has_value(), c.accepted) << "reader: " << c.text;
        EXPECT_EQ(is_strict_json(c.text), c.accepted) << "check: " << c.text;
    }
}

TEST(StrictJson, KeepsIntegersApartFromFloats) {
    struct Case {
        std::string_view text;
        json::value_t kind;
    };
    // Plain digits are unsigned up to 2^64 - 1 and become a float one past it. A minus sign makes
    // an integer signed, even for -0, and a point or an exponent makes a float even when the value
    // is whole, as in 12.0.
    const Case cases[] = {
        {"12", json::value_t::number_unsigned},
        {"-12", json::value_t::number_integer},
        {"0", json::value_t::number_unsigned},
        {"-0", json::value_t::number_integer},
        {"9223372036854775807", json::value_t::number_unsigned},
        {"-9223372036854775808", json::value_t::number_integer},
        {"18446744073709551615", json::value_t::number_unsigned},
        {"18446744073709551616", json::value_t::number_float},
        {"12.0", json::value_t::number_float},
        {"3600.5", json::value_t::number_float},
        {"1e2", json::value_t::number_float},
        {"-0.0", json::value_t::number_float},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_strict(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->type(), c.kind) << c.text;
        EXPECT_EQ(parsed->is_number_integer(), c.kind != json::value_t::number_float) << c.text;
    }
}

TEST(StrictJson, OrderedVariantKeepsWrittenOrder) {
    auto parsed = parse_json_strict_ordered(R"({"z":1,"a":{"y":2,"b":3}})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_compact_json(*parsed), R"({"z":1,"a":{"y":2,"b":3}})");
    EXPECT_EQ(to_compact_json(parse_json_strict(R"({"z":1,"a":{"y":2,"b":3}})").value()),
              R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(PrettyJson, GoldenTexts) {
    // The ordered type keeps insertion order, so the expected text follows the assignments. Empty
    // containers stay on one line, and 1.0 keeps its fraction so that it reads back as a float.
    ordered_json record;
    record["id"] = "receipt-1";
    record["items"] = ordered_json::array();
    record["extra"] = ordered_json::object();
    record["missing"] = nullptr;
    record["count"] = 3;
    record["ratio"] = 1.0;
    EXPECT_EQ(to_pretty_json(record),
              "{\n"
              "  \"id\": \"receipt-1\",\n"
              "  \"items\": [],\n"
              "  \"extra\": {},\n"
              "  \"missing\": null,\n"
              "  \"count\": 3,\n"
              "  \"ratio\": 1.0\n"
              "}\n");

    // The sorted type orders keys by their bytes: Z is 5A, the underscore 5F, w 77 and é starts
    // with C3, so upper case comes first and é last.
    const json value = {{"workIdentity", "w"}, {"Zeta", {1, 2}}, {"\u00e9", true}, {"_", json::array()}};
    EXPECT_EQ(to_pretty_json(value),
              "{\n"
              "  \"Zeta\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"_\": [],\n"
              "  \"workIdentity\": \"w\",\n"
              "  \"\u00e9\": true\n"
              "}\n");
    EXPECT_EQ(to_pretty_json(json::array()), "[]\n");
    EXPECT_EQ(to_pretty_json(json::object()), "{}\n");
}

TEST(PrettyJson, StringRules) {
    EXPECT_EQ(to_compact_json(json("tab\there \x1f \u00e9 \"q\" \\")), "\"tab\\there \\u001f \u00e9 \\\"q\\\" \\\\\"");
    // Ill-formed UTF-8 is replaced, never thrown.
    EXPECT_EQ(to_compact_json(json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
    // C3 opens a two-byte character whose second byte is absent, so the lone byte becomes one
    // U+FFFD, EF BF BD in UTF-8.
    EXPECT_EQ(to_pretty_json(ordered_json{{"k", "\xC3"}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}\n");
    EXPECT_EQ(to_compact_json(json{{"b", 1e16}, {"a", -0.0}}), R"({"a":-0.0,"b":1e+16})");
}

}  // namespace
}  // namespace orvel
