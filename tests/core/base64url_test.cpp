#include "core/base64url.h"

#include <gtest/gtest.h>

#include "core/hex.h"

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

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
    const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0x7F, 0xFF};
    EXPECT_EQ(hex_lower(bytes), "00ab7fff");
    EXPECT_EQ(hex_decode("00AB7fff").value(), bytes);
    EXPECT_EQ(hex_decode("abc").error(), "invalid hexadecimal length 3");
    EXPECT_EQ(hex_decode("0g").error(), "invalid hexadecimal character at offset 1");
}

}  // namespace
}  // namespace orvel
