/*
 * Checks the canonical text of JSON values: keys sorted by bytes, no white space, shortest
 * round-trip floats and fixed escapes, with the SHA-256 taken over that text. Hand-written cases
 * pin keys, numbers and strings, and string escapes are also compared with the JSON library's own
 * writer. The last test draws random values from a fixed seed and has a Python script work out the
 * same texts and digests independently, so python3 must be runnable. Digest identifiers, which
 * hash a prefix and parts instead of JSON, are checked here too.
 */
#include "core/canonical_json.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

std::string canonical(const nlohmann::json& value) { return canonical_json_text(value).value(); }

TEST(CanonicalJson, SortsKeysByBytesAtEveryDepthAndKeepsArrayOrder) {
    const auto value = nlohmann::json::parse(R"({"b":1,"a":{"d":[3,{"f":null,"e":true}],"c":"x"}})");
    EXPECT_EQ(canonical(value), R"({"a":{"c":"x","d":[3,{"e":true,"f":null}]},"b":1})");
    EXPECT_EQ(canonical(nlohmann::json::parse("[2,1]")), "[2,1]");
    // Keys compare as bytes: B is 0x42, a is 0x61, ab follows its own prefix a, and é comes last
    // because its UTF-8 form starts with 0xC3.
    EXPECT_EQ(canonical(nlohmann::json::parse(R"({"é":1,"ab":2,"a":3,"B":4})")), R"({"B":4,"a":3,"ab":2,"é":1})");
    EXPECT_EQ(canonical(nlohmann::json::object()), "{}");
    EXPECT_EQ(canonical(nlohmann::json::array()), "[]");
}

TEST(CanonicalJson, OrderedInputIsSortedToo) {
    // The default json type already holds its keys sorted, whereas ordered_json keeps insertion
    // order, so here z really does stand before a until the canonical writer sorts them.
    nlohmann::ordered_json ordered;
    ordered["z"] = 1;
    ordered["a"] = nlohmann::ordered_json{{"y", true}, {"b", false}};
    EXPECT_EQ(canonical_json_text(ordered).value(), R"({"a":{"b":false,"y":true},"z":1})");
    EXPECT_EQ(canonical_json_text(canonicalize_json_value(ordered)).value(), canonical_json_text(ordered).value());
}

TEST(CanonicalJson, FloatsUseTheShortestRoundTripLayout) {
    struct Case {
        double value;
        std::string_view text;
    };
    // The switch points are pinned from both sides: 1e15 is written out but 1e16 takes an
    // exponent, and 1e-5 is written out but 1e-6 is not. A whole number keeps its .0, which tells
    // it from an integer, and negative zero keeps its sign.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.85, "0.85"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {-2.5e-7, "-2.5e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.34, "12.34"},
        {100.0, "100.0"},
        {1.2345678901234568e20, "1.2345678901234568e+20"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {123456789012345.6, "123456789012345.6"},
        {0.000123, "0.000123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_json_float(c.value), c.text) << c.text;
        EXPECT_EQ(canonical(nlohmann::json(c.value)), c.text) << c.text;
    }
    EXPECT_EQ(format_json_float(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_FALSE(canonical_json_text(nlohmann::json(std::numeric_limits<double>::infinity())).has_value());
}

TEST(CanonicalJson, IntegersAndStringEscapes) {
    EXPECT_EQ(canonical(nlohmann::json(7)), "7");
    EXPECT_EQ(canonical(nlohmann::json(-7)), "-7");
    // The largest unsigned value does not fit a signed 64-bit integer, and the smallest signed one
    // has no positive counterpart, so casting or negating on the way would spoil these two.
    EXPECT_EQ(canonical(nlohmann::json(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(canonical(nlohmann::json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    const std::string text = std::string("a\tb\"c\\d\x1f") + "é/\x7f\b\f\n\r" + std::string(1, '\0');
    // Control bytes with a short escape use it, the others take four lower-case hex digits, and
    // the slash, 0x7f and é stay raw.
    EXPECT_EQ(canonical(nlohmann::json(text)), "\"a\\tb\\\"c\\\\d\\u001fé/\x7f\\b\\f\\n\\r\\u0000\"");
    EXPECT_FALSE(canonical_json_text(nlohmann::json(std::string("\xff"))).has_value());
}

// Strings are scanned eight bytes at a time: a byte that takes an escape, or
// one next to it, is found at every offset of a block and across blocks.
TEST(CanonicalJson, StringEscapesAtEveryOffset) {
    // Beside the bytes that need an escape stand neighbours that do not: space follows the control
    // range, ! comes just before the quote 0x22, and [ and ] enclose the backslash 0x5C.
    const std::string specials[] = {std::string(1, '\0'), "\x01", "\x1f", "\"", "\\", "\n", "\x7f", " ",
                                    "\xc3\xa9",          "!",    "[",    "]",  "\x21\x5b\x5d"};
    for (const auto& special : specials)
        for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u})
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                // A special longer than one byte makes the text grow: é put at 7 in a text of 8
                // gives 9 bytes, with the character split across two blocks.
                text.replace(at, 1, special);
                std::string written = "x";
                append_json_string(written, text);
                // The JSON library writes the same escapes (lower-case hex, 0x7f and non-ASCII raw).
                EXPECT_EQ(written, "x" + nlohmann::json(text).dump())
                    << "special " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at " << at
                    << " of " << length;
            }
}

TEST(CanonicalJson, HashIsSha256OfTheCanonicalText) {
    const auto value = nlohmann::json::parse(R"({"b":[1,2],"a":"x"})");
    EXPECT_EQ(canonical_json_sha256_hex(value).value(), sha256_hex(std::string_view(R"({"a":"x","b":[1,2]})")));
}

TEST(DigestId, PrefixZeroSeparatedPartsAndTwentyFourDigits) {
    const auto id = derive_digest_id("memory-receipt", {"a", "b"});
    // printf 'memory-receipt\0a\0b' | sha256sum
    const std::string bytes("memory-receipt\0a\0b", 18);
    // The 18 bytes are 14 of prefix, two separators and two one-byte parts; no separator follows
    // the last part.
    EXPECT_EQ(id, "memory-receipt." + sha256_hex(std::string_view(bytes)).substr(0, 24));
    EXPECT_EQ(id.size(), 39u);
    EXPECT_EQ(id, derive_digest_id("memory-receipt", {"a", "b"}));
    // Both lists of parts join to abc, so only the separator keeps their identifiers apart.
    EXPECT_NE(derive_digest_id("memory-conflict", {"ab", "c"}), derive_digest_id("memory-conflict", {"a", "bc"}));
}

// A generator of float-free JSON values whose canonical text Python's json module
// reproduces exactly (sorted keys, compact separators, raw non-ASCII).
nlohmann::json random_value(std::mt19937_64& random, int depth) {
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
    const auto random_text = [&]() {
        static const std::vector<std::string> pieces = {"a", "Z", "é", "日本", "\"", "\\", "/", "\t", "\n", "\x01",
                                                        "\x1f", "\x7f", " ", "😀", "key", "0", "\r", "\b", "\f"};
        std::string out;
        for (int i = pick(6); i > 0; --i) out += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
        return out;
    };
    // Beyond depth 3 only the five scalar kinds can be drawn, which bounds the recursion.
    const int choice = depth > 3 ? pick(5) : pick(7);
    switch (choice) {
        case 0: return nullptr;
        case 1: return pick(2) == 0;
        // Shifting by 0 to 63 bits spreads the magnitudes from full width down to 0 and -1.
        case 2: return static_cast<std::int64_t>(random()) >> pick(64);
        case 3: return static_cast<std::uint64_t>(random());
        case 4: return random_text();
        case 5: {
            nlohmann::json out = nlohmann::json::array();
            for (int i = pick(5); i > 0; --i) out.push_back(random_value(random, depth + 1));
            return out;
        }
        default: {
            nlohmann::json out = nlohmann::json::object();
            for (int i = pick(5); i > 0; --i) out[random_text()] = random_value(random, depth + 1);
            return out;
        }
    }
}

// Python sorts keys by code point, which for UTF-8 is the same order as by bytes, so both sides
// agree even on emoji. Floats stay out because Python writes 1e-05 where the canonical text is
// 0.00001.
TEST(CanonicalJson, MatchesPythonJsonDumpsAndHashlibForNonFloatValues) {
    testing::TempFolder folder;
    std::mt19937_64 random(20261217);
    nlohmann::json values = nlohmann::json::array();
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const auto value = random_value(random, 0);
        values.push_back(value);
        expected += canonical(value) + "\n" + canonical_json_sha256_hex(value).value() + "\n";
    }
    const auto input = folder.path() / "values.json";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // Python opens it. The library's own dump writes it, which keeps the canonical writer out of
    // Python's input.
    std::ofstream(input) << values.dump();
    const auto script = folder.path() / "check.py";
    std::ofstream(script) << "import hashlib, json, sys\n"
                             "values = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                             "out = open(sys.argv[2], 'w', encoding='utf-8', newline='')\n"
                             "for v in values:\n"
                             "    t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                             "    out.write(t + '\\n' + hashlib.sha256(t.encode('utf-8')).hexdigest() + '\\n')\n";
    const auto output = folder.path() / "python.txt";
    ASSERT_EQ(testing::run_program({"python3", script.string(), input.string(), output.string()}), 0);
    std::ifstream in(output, std::ios::binary);
    const std::string python((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(python, expected);
}

}  // namespace
}  // namespace orvel
