#include "core/json.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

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
        EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
        EXPECT_FALSE(parsed.error().empty());
    }
    EXPECT_EQ(parse_json_strict("[1,]").error(),
              "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', "
              "'{', or a literal");
}

// Equal with the same number kinds at every depth (== takes 1u and 1 as equal).
bool same_value(const json& sorted, const ordered_json& ordered) {
    if (sorted.type() != ordered.type()) return false;
    if (sorted.is_object()) {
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
    for (const int depth : {127, 128, 129}) {
        EXPECT_EQ(is_strict_json(nested_arrays(depth)), parse_json_strict(nested_arrays(depth)).has_value()) << depth;
        EXPECT_EQ(is_strict_json(nested_arrays(depth), 127), parse_json_strict(nested_arrays(depth), 127).has_value());
    }
    EXPECT_FALSE(is_strict_json(std::string(1'000'000, '[')));
}

TEST(StrictJson, KeepsIntegersApartFromFloats) {
    struct Case {
        std::string_view text;
        json::value_t kind;
    };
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
    EXPECT_EQ(to_pretty_json(ordered_json{{"k", "\xC3"}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}\n");
    EXPECT_EQ(to_compact_json(json{{"b", 1e16}, {"a", -0.0}}), R"({"a":-0.0,"b":1e+16})");
}

}  // namespace
}  // namespace orvel
