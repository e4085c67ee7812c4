#include "core/base64.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(Base64, RoundTripsThePaddedForm) {
    struct Case {
        std::string_view bytes, text;
    };
    const Case cases[] = {
        {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},  // the two characters that differ from the URL-safe form
        {std::string_view("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64, RefusesEveryTextButTheCanonicalOne) {
    const std::string_view refused[] = {
        "Zg",        // padding left out
        "Zm8",       // padding left out
        "Zg=",       // short padding
        "Zg===",     // too much padding
        "Zh==",      // bits past the byte set
        "Zm9=",      // bits past the two bytes set
        "-_8=",      // the URL-safe alphabet
        "Zm9v\n",    // white space is the caller's to trim
        " Zm9v",
        "Zm 9v",
        "Z=g=",      // padding inside a group
        "Zg==Zm9v",  // padding before the end
        "====",
        "Zm9v=",
    };
    for (auto text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << "'" << text << "'";
}

}  // namespace
}  // namespace orvel
