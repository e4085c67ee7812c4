#include "core/base64url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/hex.h"
#include "core/vector_path.h"

namespace orvel {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64url, EncodesWithoutPadding) {
    struct Case {
        std::string_view bytes, text;
    };
    const Case cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "-_8"},  // the two URL-safe characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        auto decoded = base64url_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
        EXPECT_EQ(as_text(*decoded), c.bytes);
        // Into a reused room, exactly as large as it must be, and not a byte smaller.
        std::vector<std::uint8_t> room(base64url_decoded_size(c.text).value(), 0xAA);
        EXPECT_EQ(base64url_decode_into(c.text, room).value(), c.bytes.size());
        EXPECT_EQ(as_text(room), c.bytes);
        if (!room.empty()) {
            EXPECT_FALSE(base64url_decode_into(c.text, std::span(room).first(room.size() - 1)).has_value()) << c.text;
        }
    }
}

TEST(Base64url, RefusesEveryNonCanonicalText) {
    struct Case {
        std::string_view text, error;
    };
    const Case cases[] = {
        {"Zg==", "base64url text must not carry \"=\" padding"},
        {"Zm8=", "base64url text must not carry \"=\" padding"},
        {"Zh", "base64url text is not canonical: trailing bits are not zero"},
        {"Zm9", "base64url text is not canonical: trailing bits are not zero"},
        {"Z", "invalid base64url length 1"},
        {"Zm9vY", "invalid base64url length 5"},
        {"Zm9v+w", "invalid base64url character at offset 4"},
        {"Zm9v/w", "invalid base64url character at offset 4"},
        {" Zg", "invalid base64url character at offset 0"},
        {"Zg\n", "invalid base64url character at offset 2"},
        {std::string_view("Z\0g", 3), "invalid base64url character at offset 1"},
        {"Zm\xC3\xA9", "invalid base64url character at offset 2"},
        // Inside a later block of four, and the first fault in the text decides.
        {"Zm9vYm=y", "base64url text must not carry \"=\" padding"},
        {"Zm9vY\x80" "Fy", "invalid base64url character at offset 5"},
        {"Zm9v=m+y", "base64url text must not carry \"=\" padding"},
        {"Zm9v+m=y", "invalid base64url character at offset 4"},
        {"Zm9v+h", "invalid base64url character at offset 4"},
        {"Zm9vZm+v", "invalid base64url character at offset 6"},
        {"Z+=v", "invalid base64url character at offset 1"},
        {"Zm9vZm9vZ=w", "base64url text must not carry \"=\" padding"},
        {"Zm9vZm9vZk", "base64url text is not canonical: trailing bits are not zero"},
    };
    for (const auto& c : cases) {
        auto decoded = base64url_decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << testing::PrintToString(c.text);
        EXPECT_EQ(decoded.error(), c.error);
        std::vector<std::uint8_t> room(c.text.size());
        auto into = base64url_decode_into(c.text, room);
        ASSERT_FALSE(into.has_value()) << testing::PrintToString(c.text);
        EXPECT_EQ(into.error(), c.error);
    }
}

// Long texts are read sixteen characters at a time: a byte just outside each
// range of the alphabet, anywhere in such a text, is still refused by offset.
TEST(Base64url, RefusesAStrayByteAnywhereInALongText) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string_view strays[] = {"@", "[", "`", "{", "/", ":", ",", ".", "+", " ", "\x7f", "\x80", "\xff", "^"};
    for (const auto stray : strays)
        for (std::size_t at = 0; at < alphabet.size(); ++at) {
            std::string text = alphabet;
            text.replace(at, 1, stray);
            auto decoded = base64url_decode(text);
            ASSERT_FALSE(decoded.has_value()) << testing::PrintToString(text);
            EXPECT_EQ(decoded.error(), "invalid base64url character at offset " + std::to_string(at))
                << testing::PrintToString(text);
        }
    EXPECT_EQ(base64url_encode(base64url_decode(alphabet).value()), alphabet);
}

// Long texts are read 32, then sixteen, then four characters at a time: every
// byte in every place of a text that spans each of those reads decodes as the
// plain table says, or is refused by its offset.
TEST(Base64url, EveryByteInEveryPlaceOfALongTextDecodesAsTheTableSays) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string base;
    for (int i = 0; i < 60; ++i) base += alphabet[static_cast<std::size_t>(i * 37 + 11) % alphabet.size()];
    for (std::size_t at = 0; at < base.size(); ++at)
        for (int byte = 0; byte < 256; ++byte) {
            std::string text = base;
            text[at] = static_cast<char>(byte);
            const auto place = alphabet.find(static_cast<char>(byte));
            auto decoded = base64url_decode(text);
            if (place == std::string::npos) {
                ASSERT_FALSE(decoded.has_value()) << at << " " << byte;
                if (byte != '=') {
                    EXPECT_EQ(decoded.error(), "invalid base64url character at offset " + std::to_string(at));
                }
                continue;
            }
            ASSERT_TRUE(decoded.has_value()) << at << " " << byte << ": " << decoded.error();
            // The bits of every character in turn, most significant first.
            std::vector<std::uint8_t> expected;
            std::uint32_t bits = 0;
            int held = 0;
            for (const char c : text) {
                bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
                if ((held += 6) >= 8) expected.push_back(static_cast<std::uint8_t>(bits >> (held -= 8)));
            }
            EXPECT_EQ(*decoded, expected) << at << " " << byte;
        }
}

TEST(Base64url, EveryAcceptedTextReencodesToItself) {
    // A 43-character text (32 bytes) is what the clean-up references carry.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (char last : alphabet) {
        const std::string text = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" + std::string(1, last);
        auto decoded = base64url_decode(text);
        if (decoded) {
            EXPECT_EQ(decoded->size(), 32u);
            EXPECT_EQ(base64url_encode(*decoded), text);
        }
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64url_decode(base64url_encode(all)).value(), all);
}

// The decoder's rules written plainly, one character at a time: the length,
// then the first character not of the alphabet, then the trailing bits.
Result<std::vector<std::uint8_t>> reference_decode(std::string_view text) {
    static const std::vector<int> place = [] {
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::vector<int> made(256, -1);
        for (std::size_t i = 0; i < alphabet.size(); ++i) made[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return made;
    }();
    if (text.size() % 4 == 1) return fail("invalid base64url length " + std::to_string(text.size()));
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '=') return fail("base64url text must not carry \"=\" padding");
        if (place[static_cast<unsigned char>(text[at])] < 0)
            return fail("invalid base64url character at offset " + std::to_string(at));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size());
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        bits = (bits << 6) | static_cast<std::uint32_t>(place[static_cast<unsigned char>(c)]);
        if ((held += 6) >= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> (held -= 8)));
    }
    if ((bits & ((1u << held) - 1)) != 0) return fail("base64url text is not canonical: trailing bits are not zero");
    return bytes;
}

// Narrows the decoder to one way for the test's length and widens it again after.
struct DecodePath {
    bool available;
    explicit DecodePath(VectorPath path) : available(use_vector_path_for_testing(path)) {}
    ~DecodePath() { EXPECT_TRUE(use_vector_path_for_testing(widest_vector_path())); }
};

// Every way the decoder has on this machine, against the plain rules, for a
// whole text and for the run of alphabet characters a text starts with: every
// length up to 200 and some long ones, each byte class at every place (the
// edges of every block of 4, 16, 32 and 64 included), trailing bits, and a
// few thousand damaged texts from a fixed seed.
TEST(Base64url, EveryDecodePathAgreesWithThePlainRules) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The edges of each range of the alphabet and of the bytes around them.
    const std::string_view strays[] = {"@", "[", "`", "{", "/", ":", ",", ".", "+", "=", " ", "^", "\x7f", "\x80",
                                       "\xc0", "\xff", std::string_view("\0", 1), "\x41\x80"};
    const std::string_view edges[] = {"A", "Z", "a", "z", "0", "9", "-", "_"};
    std::mt19937 random(20270101);
    const auto random_text = [&](std::size_t size) {
        std::string text(size, 'A');
        for (auto& c : text) c = alphabet[random() % alphabet.size()];
        return text;
    };
    std::vector<std::string> texts;
    for (std::size_t size = 0; size <= 200; ++size) texts.push_back(random_text(size));
    for (const std::size_t size : {255u, 256u, 257u, 1023u, 1024u, 4095u, 4096u, 6001u}) texts.push_back(random_text(size));
    // Canonical endings: the last character's unused bits zero.
    for (auto& text : texts)
        if (text.size() % 4 == 2) text.back() = alphabet[static_cast<std::size_t>(alphabet.find(text.back())) & 0x30];
        else if (text.size() % 4 == 3) text.back() = alphabet[static_cast<std::size_t>(alphabet.find(text.back())) & 0x3C];
    std::vector<std::string> cases;
    for (const auto& text : texts) {
        cases.push_back(text);
        if (text.empty()) continue;
        // Non-zero trailing bits, where the length leaves some.
        if (text.size() % 4 == 2 || text.size() % 4 == 3) {
            std::string odd = text;
            odd.back() = alphabet[static_cast<std::size_t>(alphabet.find(odd.back())) | 1];
            cases.push_back(odd);
        }
        // Every place of a text up to 70 long; in a longer one the places by
        // the edges of its first blocks of 64 characters and its last few.
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text.size() > 70 && ((at % 64 > 1 && at % 64 < 62) || at > 200) && at + 3 < text.size()) continue;
            for (const auto stray : strays) cases.push_back(std::string(text).replace(at, 1, stray));
            if (at % 16 == 15 || at + 1 == text.size())
                for (const auto edge : edges) cases.push_back(std::string(text).replace(at, 1, edge));
        }
    }
    for (int round = 0; round < 4000; ++round) {
        std::string text = random_text(random() % 600);
        for (int damage = static_cast<int>(random() % 3); damage > 0 && !text.empty(); --damage)
            text[random() % text.size()] = static_cast<char>(random() % 256);
        cases.push_back(std::move(text));
    }
    std::vector<Result<std::vector<std::uint8_t>>> expected, expected_runs;
    std::vector<std::size_t> run_lengths;
    for (const auto& text : cases) {
        expected.push_back(reference_decode(text));
        run_lengths.push_back(std::min(text.find_first_not_of(alphabet), text.size()));
        expected_runs.push_back(reference_decode(std::string_view(text).substr(0, run_lengths.back())));
    }
    int paths = 0;
    for (const auto path : {VectorPath::avx512vbmi, VectorPath::avx512bw, VectorPath::avx2,
                            VectorPath::ssse3, VectorPath::scalar}) {
        const DecodePath chosen(path);
        if (!chosen.available) continue;
        ++paths;
        std::vector<std::uint8_t> room;
        for (std::size_t index = 0; index < cases.size(); ++index) {
            const auto& text = cases[index];
            const auto& want = expected[index];
            const auto decoded = base64url_decode(text);
            ASSERT_EQ(decoded.has_value(), want.has_value()) << static_cast<int>(path) << " " << testing::PrintToString(text);
            if (want) {
                ASSERT_EQ(*decoded, *want) << static_cast<int>(path) << " " << testing::PrintToString(text);
            } else {
                ASSERT_EQ(decoded.error(), want.error()) << static_cast<int>(path) << " " << testing::PrintToString(text);
            }
            // Into a room already holding an earlier text's bytes.
            room.resize(std::max(room.size(), text.size()));
            const auto into = base64url_decode_into(text, room);
            ASSERT_EQ(into.has_value(), want.has_value()) << testing::PrintToString(text);
            if (want) {
                ASSERT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*into)), *want);
            }
            // As a run inside a longer text: up to its first character not of
            // the alphabet, decoded as that much of it alone.
            const std::size_t characters = run_lengths[index];
            const auto& run_want = expected_runs[index];
            room.resize(std::max(room.size(), text.size() / 4 * 3 + 2));
            const auto run = base64url_decode_run(text, room);
            ASSERT_EQ(run.characters, characters) << static_cast<int>(path) << " " << testing::PrintToString(text);
            ASSERT_EQ(run.bytes.has_value(), run_want.has_value()) << testing::PrintToString(text);
            if (run_want) {
                ASSERT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*run.bytes)),
                          *run_want)
                    << static_cast<int>(path) << " " << testing::PrintToString(text);
            }
        }
    }
    // The plain loop is everywhere, and this machine's widest way was among those checked.
    EXPECT_GE(paths, 1);
    EXPECT_TRUE(DecodePath(widest_vector_path()).available);
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
    const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0x7F, 0xFF};
    EXPECT_EQ(hex_lower(bytes), "00ab7fff");
    EXPECT_EQ(hex_decode("00AB7fff").value(), bytes);
    EXPECT_EQ(hex_decode("abc").error(), "invalid hexadecimal length 3");
    EXPECT_EQ(hex_decode("0g").error(), "invalid hexadecimal character at offset 1");
}

}  // namespace
}  // namespace orvel
