/*
 * Checks two readers of typed records, one that walks JSON text and one that takes already parsed
 * values, largely by comparing whole error texts. A record is read through a table of fields whose
 * callbacks write into variables held by the caller, in object form by name or in array form by
 * the table's order. Text errors end with a line and column, while the same errors over parsed
 * values carry none. Other tests hold skipping against reading, and string views against decoded
 * strings.
 */
#include "core/json_text_reader.h"

#include <array>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

// A small record to exercise the field-table reader: two required texts, a
// defaulted list and an optional text.
struct Sample {
    std::string name;
    std::string kind;
    std::vector<std::string> tags;
    std::optional<std::string> note;
};

Result<Sample> read_sample(std::string_view text) {
    Sample out;
    // The array form takes its elements in this order, name, tags, note, kind, which is not the
    // order of the struct. The last callback of an entry gives the value for a missing field; a
    // required field has none, since its absence is an error.
    TextField fields[] = {
        {"name", FieldPresence::required, [&](JsonTextReader& r) -> Status { out.name = TRY(r.read_text()); return {}; }, {}},
        {"tags", FieldPresence::defaulted,
         [&](JsonTextReader& r) -> Status { out.tags = TRY(r.read_text_list()); return {}; }, [&] { out.tags.clear(); }},
        {"note", FieldPresence::optional,
         [&](JsonTextReader& r) -> Status { out.note = TRY(r.read_optional_text()); return {}; }, [&] { out.note.reset(); }},
        {"kind", FieldPresence::required, [&](JsonTextReader& r) -> Status { out.kind = TRY(r.read_text()); return {}; }, {}},
    };
    // A failure leaves here through TRY, so a partly filled sample does not reach the caller.
    // read_whole_text also refuses text after the record.
    TRY(read_whole_text(text, [&](JsonTextReader& r) { return read_text_record(r, "Sample", fields); }));
    return out;
}

TEST(JsonTextReader, RecordTextsCarryTheirPosition) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The column counts the bytes read on the line when the error arises. The duplicate name is
    // reported at 19, the colon after the second key, and an empty text at 0. For ["a"] the length
    // 2 is the index of note, the first missing position that has no fallback in array form: tags,
    // at index 1, is defaulted.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `name` at line 1 column 2"},
        {R"({"name":"a","name":"b","kind":"k"})", "duplicate field `name` at line 1 column 19"},
        {"{\n\"kind\":\"k\"\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":5,"kind":"k"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"a","kind":"k","tags":null})", "invalid type: null, expected a sequence at line 1 column 34"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
        {R"(["a"])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 5"},
        {R"(["a",[],null,"k","x"])", "trailing characters at line 1 column 17"},
        {R"(["a",[],null,"k",])", "trailing comma at line 1 column 17"},
        {R"({"name":"a","kind":"k"} x)", "trailing characters at line 1 column 24"},
        {R"({"name":"a" "kind":"k"})", "expected `,` or `}` at line 1 column 12"},
        {R"({"name" "a"})", "expected `:` at line 1 column 8"},
        {R"({name:1})", "key must be a string at line 1 column 1"},
        {R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"name":"a","kind":"k","x":[1,2)", "EOF while parsing a list at line 1 column 31"},
        {R"({"name":"a","kind":"k","x":1e400})", "number out of range at line 1 column 32"},
        {R"({"name":"a","kind":"k","x":tru})", "expected ident at line 1 column 30"},
    };
    for (const auto& c : cases) {
        const auto sample = read_sample(c.text);
        ASSERT_FALSE(sample.has_value()) << c.text;
        EXPECT_EQ(sample.error(), c.error) << c.text;
    }
}

TEST(JsonTextReader, RecordDefaultsUnknownKeysAndArrayForm) {
    // The unknown key zz comes twice and is not a duplicate field, as such members are skipped
    // whole. The known keys come in another order than the table, and the absent tags and note
    // take their fallbacks.
    auto sample = read_sample(R"({"zz":{"deep":[{"a":[1,{"b":null}]}]},"kind":"k","name":"n","zz":1})");
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(sample->name, "n");
    EXPECT_TRUE(sample->tags.empty());
    EXPECT_FALSE(sample->note.has_value());

    sample = read_sample(R"(["n",["t"],null,"k"])");
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(sample->tags, std::vector<std::string>{"t"});
    // An optional text needs its element in the array form.
    EXPECT_EQ(read_sample(R"(["n",["t"]])").error(), "invalid length 2, expected struct Sample with 4 elements at line 1 column 11");
}

TEST(JsonTextReader, FreeValuesKeepTheLastRepeatedKeyAndSortKeys) {
    // Outside a record's own fields a repeated key is no error: the later x replaces the earlier,
    // so a becomes {"x":2}.
    JsonTextReader reader(R"({"b":1,"a":{"x":1,"x":2},"c":[1.0,-3,18446744073709551615,"\u00e9\ud83d\ude00"]})");
    const auto value = reader.read_value();
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->dump(), R"({"a":{"x":2},"b":1,"c":[1.0,-3,18446744073709551615,"é😀"]})");
    // 1.0 must stay a float, and 2^64 - 1 must stay exact, which a detour through a double would
    // not allow.
    EXPECT_TRUE((*value)["c"][0].is_number_float());
    EXPECT_TRUE((*value)["c"][2].is_number_unsigned());
}

TEST(JsonTextReader, NestingLimitIs128Levels) {
    // 128 levels pass. The bracket that would open level 129 is not counted as read, so the error
    // stands at column 128.
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(JsonTextReader(ok).read_value().has_value());
    std::string deep = std::string(129, '[') + std::string(129, ']');
    const auto value = JsonTextReader(deep).read_value();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonTextReader, NumbersAndVariants) {
    // An integer is accepted where a float is wanted, but not the other way round, even for a
    // whole 1.0.
    EXPECT_EQ(JsonTextReader("1").read_f64().value(), 1.0);
    EXPECT_EQ(JsonTextReader("1.0").read_i64().error(), "invalid type: floating point `1.0`, expected i64 at line 1 column 3");
    // 2^63 is one past the highest i64. It is still an integer, so the message says invalid value,
    // where a float gives invalid type.
    EXPECT_EQ(JsonTextReader("9223372036854775808").read_i64().error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(JsonTextReader("-9223372036854775808").read_i64().value(), INT64_MIN);
    EXPECT_EQ(JsonTextReader("\"1\"").read_f64().error(), "invalid type: string \"1\", expected f64 at line 1 column 3");
    // A variant comes back as its index in this list, written either as a bare string or as an
    // object with that one key and null.
    const std::string_view names[] = {"owner", "agent"};
    EXPECT_EQ(JsonTextReader(R"("agent")").read_variant(names).value(), 1u);
    EXPECT_EQ(JsonTextReader(R"({"owner":null})").read_variant(names).value(), 0u);
    EXPECT_EQ(JsonTextReader(R"("x")").read_variant(names).error(),
              "unknown variant `x`, expected `owner` or `agent` at line 1 column 3");
    EXPECT_EQ(JsonTextReader(R"({"owner":true})").read_variant(names).error(),
              "invalid type: boolean `true`, expected unit at line 1 column 13");
    // After the first member the reader wants the closing brace, so the error stands at column 13,
    // the end of the first null.
    EXPECT_EQ(JsonTextReader(R"({"owner":null,"agent":null})").read_variant(names).error(),
              "expected value at line 1 column 13");
}

// The outcome of reading a value and where the reader stopped, or the error.
std::string value_outcome(std::string_view text, bool skip) {
    JsonTextReader reader(text);
    if (skip) {
        if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
    } else if (auto value = reader.read_value(); !value) {
        return value.error();
    }
    // finish() objects to text left over, so an outcome also depends on the byte where the value
    // ended.
    auto finished = reader.finish();
    return finished ? "read whole" : finished.error();
}

TEST(JsonTextReader, SkippingAValueChecksAndRefusesAsReadingIt) {
    // Unknown record members are skipped, so skipping must refuse bad escapes, broken UTF-8 and
    // numbers out of range just as reading does, or a malformed member would pass unnoticed.
    const std::string_view texts[] = {
        R"({"a":[1,-2.5e3,true,false,null,{"b":"\u00e9\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"}],"\u0063":{}} )",
        "\"na\xC3\xAFve \xF0\x9F\x98\x80 plain ascii past eight bytes\"",
        R"({"a":1,})", R"({"a" 1})", R"([1 2])", R"([1,])", R"({"a":01})", R"({"a":1e999})", R"({"a":tru})",
        R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\x")", R"("\u12")", "\"raw\ttab\"",
        "\"bad \xC3( byte\"", R"("unclosed)", R"({"a":"b")", R"({"a":{"b":[)", "", "  ", R"(x)",
        R"({"a":1} x)", R"({1:2})", "-0", "-", "0", "00", "12x", "-1.", "1e", "1E+2", "123456789012345678",
        "1234567890123456789012", std::string_view("-99999999999999999999"), "[0,-0,10,-10]",
    };
    for (auto text : texts) EXPECT_EQ(value_outcome(text, true), value_outcome(text, false)) << text;
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(value_outcome(deep, true), value_outcome(deep, false));
}

TEST(JsonTextReader, StringViewsMatchDecodedStrings) {
    // Lengths around the eight bytes read together, with the byte that ends a plain
    // run at every position.
    std::vector<std::string> bodies;
    // The special part goes in after 0, 3, 6 and so on plain bytes, up to the length, and the
    // empty one leaves the run unbroken.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u})
        for (std::string_view special : {"", "\\n", "\\u00e9", "\xC3\xA9", "\\\"", "\\ud83d\\ude00"})
            for (std::size_t at = 0; at <= length; at += 3)
                bodies.push_back(std::string(at, 'a') + std::string(special) + std::string(length - at, 'b'));
    for (const auto& body : bodies) {
        const std::string text = "{\"" + body + "\":\"" + body + "\"}";
        const auto decoded = JsonTextReader("\"" + body + "\"").read_text();
        ASSERT_TRUE(decoded) << body;
        JsonTextReader reader(text);
        ASSERT_TRUE(reader.begin_object());
        // An escape decodes to bytes that the text does not hold, so the caller lends a buffer for
        // them, which has to outlive the view.
        std::string scratch;
        std::string_view key;
        // The first argument says whether this is the object's first member; the result turns
        // false at the closing brace, as the last call in this loop shows.
        ASSERT_TRUE(reader.next_key(true, key, scratch).value());
        EXPECT_EQ(key, *decoded) << body;
        // A buffer of its own, so reading the value cannot overwrite the bytes behind key.
        std::string value_scratch;
        EXPECT_EQ(reader.read_text_view(value_scratch).value(), *decoded) << body;
        EXPECT_FALSE(reader.next_key(false, key, scratch).value());
    }
    std::string scratch;
    EXPECT_EQ(JsonTextReader("5").read_text_view(scratch).error(), "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(JsonValueReader, TypedMembersAndEnumerations) {
    using nlohmann::json;
    // Three names give the wording "expected one of"; two names, as in the text tests, are joined
    // with "or".
    const std::string_view three[] = {"a", "b", "c"};
    struct Case {
        Result<std::string> outcome;
        std::string_view error;
    };
    // Brings results of different types to one, so a single table can hold them. A call that
    // succeeds becomes ok and then fails the assertion in the loop.
    const auto err = [](auto result) -> Result<std::string> {
        if (result) return std::string("ok");
        return fail(result.error());
    };
    // -1 is an integer out of range and so an invalid value for u64, while 1.0 is an invalid type.
    // An object stands for a variant only with one key, and that key's content must be null.
    const Case cases[] = {
        {err(value_text(json(5))), "invalid type: integer `5`, expected a string"},
        {err(value_text(json(nullptr))), "invalid type: null, expected a string"},
        {err(value_bool(json("x"))), "invalid type: string \"x\", expected a boolean"},
        {err(value_u64(json(-1))), "invalid value: integer `-1`, expected u64"},
        {err(value_u64(json(1.0))), "invalid type: floating point `1.0`, expected u64"},
        {err(value_i64(json(1e3))), "invalid type: floating point `1000.0`, expected i64"},
        {err(value_i64(json(9223372036854775808ull))), "invalid value: integer `9223372036854775808`, expected i64"},
        {err(value_f64(json::array())), "invalid type: sequence, expected f64"},
        {err(value_text_list(json::object())), "invalid type: map, expected a sequence"},
        {err(value_variant(json("d"), three)), "unknown variant `d`, expected one of `a`, `b`, `c`"},
        {err(value_variant(json{{"a", nullptr}, {"b", nullptr}}, three)), "invalid value: map, expected map with a single key"},
        {err(value_variant(json{{"a", 1}}, three)), "invalid type: integer `1`, expected unit"},
        {err(value_variant(json(true), three)), "invalid type: boolean `true`, expected string or map"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome.has_value()) << c.error;
        EXPECT_EQ(c.outcome.error(), c.error);
    }
    EXPECT_EQ(value_variant(json{{"b", nullptr}}, three).value(), 1u);
    EXPECT_EQ(value_f64(json(1)).value(), 1.0);
}

// Unsigned members as text and as a parsed value give the same texts, the text
// reader adding the position.
TEST(JsonTextReader, UnsignedMembersInTextAndValue) {
    using nlohmann::json;
    struct Case {
        std::string_view text;
        bool is_u32;
        std::string_view outcome;  // the number read, or the error without position
        std::string_view position;
    };
    // 4294967295 is 2^32 - 1, so the next number is the first that u32 refuses. 1e3 is named as
    // 1000.0 but stands at column 3, its length as written. For [] the bracket is not yet read,
    // hence column 0.
    const Case cases[] = {
        {"0", true, "0", ""},
        {"4294967295", true, "4294967295", ""},
        {"4294967296", true, "invalid value: integer `4294967296`, expected u32", " at line 1 column 10"},
        {"-1", true, "invalid value: integer `-1`, expected u32", " at line 1 column 2"},
        {"1.0", true, "invalid type: floating point `1.0`, expected u32", " at line 1 column 3"},
        {"1e3", true, "invalid type: floating point `1000.0`, expected u32", " at line 1 column 3"},
        {"\"1\"", true, "invalid type: string \"1\", expected u32", " at line 1 column 3"},
        {"null", true, "invalid type: null, expected u32", " at line 1 column 4"},
        {"18446744073709551615", false, "18446744073709551615", ""},
        {"-1", false, "invalid value: integer `-1`, expected u64", " at line 1 column 2"},
        {"2.5", false, "invalid type: floating point `2.5`, expected u64", " at line 1 column 3"},
        {"[]", false, "invalid type: sequence, expected u64", " at line 1 column 0"},
    };
    const auto outcome = [](auto result) -> std::string {
        return result ? std::to_string(*result) : result.error();
    };
    for (const auto& c : cases) {
        JsonTextReader reader(c.text);
        const auto from_text = c.is_u32 ? outcome(reader.read_u32()) : outcome(reader.read_u64());
        const auto value = json::parse(c.text);
        const auto from_value = c.is_u32 ? outcome(value_u32(value)) : outcome(value_u64(value));
        EXPECT_EQ(from_text, std::string(c.outcome) + std::string(c.position)) << c.text;
        EXPECT_EQ(from_value, c.outcome) << c.text;
    }
}

// A record of two u32 members, the second defaulted, over a parsed value.
TEST(JsonValueReader, UnsignedFieldsInPositionalAndObjectForms) {
    using nlohmann::json;
    std::uint32_t version = 0, count = 0;
    std::optional<std::uint64_t> wall;
    // The fields write into the variables above, which keep their values from one read to the
    // next. Without a default, version is required; count falls back to 7 and wall to none when a
    // key is absent.
    std::array fields = {value_u32_field("version", version), value_u32_field("count", count, 7),
                         value_optional_u64_field("wall", wall)};
    const auto read = [&](const json& value) -> std::string {
        auto status = read_value_record(value, "Pair", fields, false);
        return status ? fmt::format("{} {} {}", version, count, wall ? std::to_string(*wall) : "none") : status.error();
    };
    struct Case {
        json value;
        std::string_view outcome;
    };
    // The length in the first message is the index of the first missing element that is needed:
    // with [1], count at index 1 has its default, but wall at index 2 needs at least a null, so it
    // says 2.
    const Case cases[] = {
        {json::array({1}), "invalid length 2, expected struct Pair with 3 elements"},
        {json::array({1, 2, nullptr}), "1 2 none"},
        {json::array({1, 2, 3}), "1 2 3"},
        {json::array({1, 2, 3, 4}), "invalid length 4, expected fewer elements in array"},
        {json::array(), "invalid length 0, expected struct Pair with 3 elements"},
        {json{{"version", 3}}, "3 7 none"},
        {json{{"count", 2}}, "missing field `version`"},
        // Keys are visited in byte order: `count` fails before `version`.
        {json{{"version", -1}, {"count", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.value), c.outcome) << c.value.dump();

    // Records that judge their elements before the surplus report a wrong element first.
    const auto elements_first = [&](const json& value) -> std::string {
        auto status = read_value_record(value, "Pair", fields, false, true);
        return status ? fmt::format("{} {} {}", version, count, wall ? std::to_string(*wall) : "none") : status.error();
    };
    // This array has both a wrong element and one too many. The element at index 1 is reported,
    // not the length of 4.
    EXPECT_EQ(elements_first(json::array({1, "x", 3, 4})), "invalid type: string \"x\", expected u32");
    EXPECT_EQ(elements_first(json::array({1, 2, 3, 4})), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(elements_first(json::array({1})), "invalid length 2, expected struct Pair with 3 elements");
}

TEST(JsonTextReader, UnsignedFieldsInTextRecords) {
    std::uint32_t version = 0;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> wall;
    // version falls back to 1 and wall to none; total has no default and must be there.
    std::array fields = {u32_field("version", version, 1), u64_field("total", total), optional_u64_field("wall", wall)};
    const auto read = [&](std::string_view text) -> std::string {
        auto status = read_whole_text(text, [&](JsonTextReader& r) { return read_text_record(r, "Triple", fields); });
        return status ? fmt::format("{} {} {}", version, total, wall ? std::to_string(*wall) : "none") : status.error();
    };
    EXPECT_EQ(read(R"({"total":5})"), "1 5 none");
    // Sets wall to 9, so the none expected from the next call proves that a null clears what an
    // earlier read left.
    EXPECT_EQ(read(R"({"total":5,"wall":9,"version":2})"), "2 5 9");
    EXPECT_EQ(read(R"([2,5,null])"), "2 5 none");
    EXPECT_EQ(read(R"([2,5])"), "invalid length 2, expected struct Triple with 3 elements at line 1 column 5");
    EXPECT_EQ(read(R"({"total":5,"total":6})"), "duplicate field `total` at line 1 column 19");
    EXPECT_EQ(read(R"({"wall":-2,"total":5})"), "invalid value: integer `-2`, expected u64 at line 1 column 10");
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Readers that open a list or an object themselves, as record fields do.
Result<std::vector<std::int64_t>> read_numbers(std::string_view text) {
    std::vector<std::int64_t> numbers;
    TRY(read_whole_text(text, [&](JsonTextReader& r) -> Status {
        TRY(r.begin_object());
        // first is true before the first member alone, which is how the reader knows whether a
        // comma has to come next. The inner loop does the same for elements.
        for (bool first = true; TRY(r.next_key(first)); first = false) {
            TRY(r.begin_array());
            for (bool element = true; TRY(r.next_element(element)); element = false) numbers.push_back(TRY(r.read_i64()));
            // Reached once next_element has met the closing bracket; each begin call is paired
            // with one leave().
            r.leave();
        }
        r.leave();
        return {};
    }));
    return numbers;
}

TEST(JsonTextReader, BracketsMayFollowWhiteSpaceAndOtherValuesAreTypeErrors) {
    struct Case {
        const char* text;
        std::string result;
    };
    // The column includes the white space before a value. In {"a": 5} the number is the seventh
    // byte and counted, while in {"a": {}} the inner brace is not, leaving 6.
    const Case cases[] = {
        {R"({"a":[1,2],"b":[]})", "1 2"},
        {" {\n  \"a\" : [ 1 , 2 ] ,\t\"b\": [ ]\r\n} ", "1 2"},
        {R"({"a": 5})", "invalid type: integer `5`, expected a sequence at line 1 column 7"},
        {R"({"a": {}})", "invalid type: map, expected a sequence at line 1 column 6"},
        {R"( [])", "invalid type: sequence, expected a map at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto read = read_numbers(c.text);
        std::string result;
        if (read)
            for (auto n : *read) result += (result.empty() ? "" : " ") + std::to_string(n);
        EXPECT_EQ(read ? result : read.error(), c.result) << c.text;
    }
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST(JsonReaderConformance, FoundStringsAreQuotedWithTheirEscapes) {
    const std::pair<nlohmann::json, std::string_view> cases[] = {
        {"a\"b\n", R"(invalid type: string "a\"b\n", expected i64)"},
        {"back\\slash\ttab\r", R"(invalid type: string "back\\slash\ttab\r", expected i64)"},
        {std::string("nul\0bell\x07\x7f", 10), R"(invalid type: string "nul\0bell\u{7}\u{7f}", expected i64)"},
        {"é / ok", R"(invalid type: string "é / ok", expected i64)"},
    };
    for (const auto& [value, error] : cases) {
        EXPECT_EQ(value_i64(value).error(), error);
        // The text reader names the same string, with its position.
        const auto text = value.dump();
        // dump() escapes in JSON's way, so the reader has to decode the string and quote it anew.
        const auto read = [&]() -> Result<std::int64_t> {
            JsonTextReader reader(text);
            return reader.read_i64();
        }();
        EXPECT_TRUE(read.error().starts_with(error)) << read.error();
    }
}

TEST(JsonReaderConformance, CountsAndMapsOfTexts) {
    using nlohmann::json;
    EXPECT_EQ(value_usize(json::parse("18446744073709551615")).value(), 18446744073709551615ull);
    EXPECT_EQ(value_usize("5").error(), R"(invalid type: string "5", expected usize)");
    EXPECT_EQ(value_usize(-1).error(), "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(value_usize(1.0).error(), "invalid type: floating point `1.0`, expected usize");

    EXPECT_EQ(value_text_map(json{{"b", "1"}, {"a", "2"}}).value(),
              (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
    EXPECT_EQ(value_text_map(json::array()).error(), "invalid type: sequence, expected a map");
    EXPECT_EQ(value_text_map(json{{"a", 5}}).error(), "invalid type: integer `5`, expected a string");

    std::map<std::string, std::string> map;
    std::uint64_t count = 0;
    TextField fields[] = {u64_field("count", count), text_map_field("env", map)};
    const auto read = [&](std::string_view text) -> std::string {
        auto done = read_whole_text(text, [&](JsonTextReader& r) { return read_text_record(r, "Env", fields); });
        return done ? "" : done.error();
    };
    // Inside the map a repeated k is accepted and the later value stays, unlike a repeated field
    // of the record itself.
    EXPECT_EQ(read(R"({"count":3,"env":{"k":"1","k":"2","a":"x"}})"), "");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "x"}, {"k", "2"}}));
    // The missing env element is no length error, and the entries of the read before are cleared,
    // as the next line checks.
    EXPECT_EQ(read(R"([4])"), "");
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(read(R"({"count":"3"})"), R"(invalid type: string "3", expected u64 at line 1 column 12)");
    EXPECT_EQ(read(R"({"count":1,"env":[]})"), "invalid type: sequence, expected a map at line 1 column 17");
    EXPECT_EQ(read(R"({"count":1,"env":{"k":5}})"), "invalid type: integer `5`, expected a string at line 1 column 23");
    // count at index 0 is the first element missed; both brackets are read by then, so the column
    // is 2.
    EXPECT_EQ(read(R"([])"), "invalid length 0, expected struct Env with 2 elements at line 1 column 2");
}

// The positional rules every record shares: elements are read before a surplus
// is judged, the first required position without an element is named, and a
// one-field record reads "with 1 element".
TEST(JsonReaderConformance, PositionalRecordsJudgeElementsBeforeLength) {
    using nlohmann::json;
    std::string agent, task;
    std::optional<std::string> title;
    // Both fields of the pair are required, whereas the single title is optional and in array form
    // still needs a null in its place.
    ValueField pair[] = {value_text_field("agentId", agent), value_text_field("taskId", task)};
    ValueField single[] = {value_optional_text_field("title", title)};
    const auto read_pair = [&](const json& v) {
        auto done = read_value_record(v, "TeamTaskRef", pair, false, true);
        return done ? std::string() : done.error();
    };
    const auto read_single = [&](const json& v) {
        auto done = read_value_record(v, "QuarnCreateConversationInput", single, false, true);
        return done ? std::string() : done.error();
    };
    EXPECT_EQ(read_pair(json::array({5, "t", "x"})), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_pair(json::array({"a", "t", "x"})), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(read_pair(json::array()), "invalid length 0, expected struct TeamTaskRef with 2 elements");
    EXPECT_EQ(read_single(json::array()),
              "invalid length 0, expected struct QuarnCreateConversationInput with 1 element");
    EXPECT_EQ(read_single(json::array({nullptr})), "");
    EXPECT_FALSE(title.has_value());
    EXPECT_EQ(read_single(json::array({nullptr, "x"})), "invalid length 2, expected fewer elements in array");
}

}  // namespace
}  // namespace orvel
