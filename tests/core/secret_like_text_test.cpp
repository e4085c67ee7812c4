#include "core/secret_like_text.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

struct Case {
    std::string text;
    bool secret_like;
};

TEST(SecretLikeText, EveryMarkerMatchesInAnyLetterCaseInsideWords) {
    const std::string markers[] = {"AUTHORIZATION:", "BEARER ",     "API KEY",       "API_KEY",       "APIKEY",
                                   "ACCESS_TOKEN",   "REFRESH_TOKEN", "CLIENT_SECRET", "PASSWORD",     "PRIVATE KEY",
                                   "BEGIN RSA",      "BEGIN OPENSSH", "XI-API-KEY",    "SK-"};
    for (const auto& marker : markers) EXPECT_TRUE(contains_secret_like_text("x" + marker + "y")) << marker;
    const Case cases[] = {
        {"", false},
        {"   \t\n", false},
        {"Authorization:x", true},
        {"fixed TASK-1 today", true},
        {"the passwords page", true},
        {"bearer", false},  // the marker holds a space after the word
        {"a plain sentence about work", false},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_secret_like_text(c.text), c.secret_like) << c.text;
}

TEST(SecretLikeText, TokenRulesDecideByLengthAndCharacterMix) {
    const Case cases[] = {
        {std::string(22, 'a') + "1", false},               // 23 with a letter and a digit
        {std::string(23, 'a') + "1", true},                // 24 with a letter and a digit
        {std::string(24, 'q'), false},                     // one case, no digit, not hex
        {std::string(12, 'a') + std::string(12, 'B'), true},  // both cases
        {std::string(31, '7'), false},
        {std::string(32, '7'), true},
        {std::string(32, 'c'), true},  // 32 lower-case hex digits
        {std::string(31, 'c'), false},
        {"aaaaaaaa.bbbbbbbb.cccccccc", true},            // dotted, one case, no digit
        {"aaaaaaa.bbbbbbbb.cccccccc", false},            // a part of 7: step 5 finds one case and no digit
        {"aaaaaaa.bbbbbbbb.ccccccc12", true},            // step 5 decides: letters and digits
        {std::string(512, 'a') + "1", false},            // 513 bytes
        {std::string(511, 'a') + "1", true},             // 512 bytes
        {"é" + std::string(23, 'a') + "1", false},       // not ASCII
        {"...:" + std::string(23, 'a') + "1?!", true},   // edge characters trimmed
        {std::string(11, 'a') + "-._-" + std::string(11, 'a') + "1", false},  // 27 bytes, 23 left once separators go
        {std::string(11, 'a') + "-._-" + std::string(12, 'a') + "1", true},
        {std::string(23, 'a') + "1%", false},           // a character outside the token alphabet
    };
    for (const auto& c : cases) EXPECT_EQ(contains_secret_like_text(c.text), c.secret_like) << c.text;
}

TEST(SecretLikeText, QuotesBracketsAndBracesSplitTokensButColonsDoNot) {
    const std::string key = std::string(12, 'a') + std::string(12, 'B');
    EXPECT_TRUE(contains_secret_like_text(R"({"k":")" + key + R"("})"));
    EXPECT_TRUE(contains_secret_like_text("(" + key + ")"));
    // A colon stays inside the token, whose inner colon then fails the alphabet;
    // at the token's end it is trimmed away.
    EXPECT_FALSE(contains_secret_like_text("id:" + key));
    EXPECT_TRUE(contains_secret_like_text(key + ":"));
    // Split by a comma, neither half is long enough.
    EXPECT_FALSE(contains_secret_like_text(std::string(12, 'a') + "," + std::string(12, 'B')));
    // U+3000 (ideographic space) is white space and splits.
    EXPECT_FALSE(contains_secret_like_text(std::string(12, 'a') + "\u3000" + std::string(12, 'B')));
}

}  // namespace
}  // namespace orvel
