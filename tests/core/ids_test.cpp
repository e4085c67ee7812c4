/*
 * Checks the form and uniqueness of generated ids, that the random source fills a buffer, and that
 * SHA-256 gives known digests whether fed whole or in pieces.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>

#include "core/random.h"
#include "core/sha256.h"

namespace orvel {
namespace {

// Empty text passes too, so the callers also check the length.
bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Ids, PrefixedIdCarriesAVersion4Uuid) {
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_prefixed_id("receipt");
        // The prefix and its hyphen take 8 characters and the UUID 32 hex digits, which makes 40.
        ASSERT_EQ(id.size(), 40u);
        EXPECT_TRUE(id.starts_with("receipt-"));
        EXPECT_TRUE(is_lower_hex(id.substr(8)));
        EXPECT_EQ(id[20], '4') << id;                                        // 13th hex digit
        EXPECT_NE(std::string_view("89ab").find(id[24]), std::string_view::npos) << id;  // 17th hex digit
    }
}

TEST(Ids, UuidForms) {
    const std::string hex = new_uuid_v4_hex();
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_TRUE(is_lower_hex(hex));
    const std::string hyphenated = new_uuid_v4_hyphenated();
    ASSERT_EQ(hyphenated.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(hyphenated[at], '-');
    EXPECT_EQ(hyphenated[14], '4');
    // Three hyphens come before the 17th hex digit, which puts it at index 16 + 3 = 19. Its top
    // two bits are fixed at 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(hyphenated[19]), std::string_view::npos);
}

TEST(Ids, DoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(new_uuid_v4_hex()).second);
}

TEST(Random, FillsLargeBuffers) {
    // getrandom may return short reads above 32 MiB; the whole buffer must still be filled.
    std::vector<std::uint8_t> bytes(1 << 20, 0);
    fill_random(bytes);
    std::size_t zeros = 0;
    for (auto b : bytes) zeros += b == 0;
    // One byte in 256 is zero by chance, about 4096 of 1,048,576. The limit is twice that, 8192,
    // so a sizeable unfilled part would exceed it.
    EXPECT_LT(zeros, bytes.size() / 128);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    Sha256Hasher hasher;
    hasher.update("ab");
    hasher.update("c");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
    hasher.update("");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex(""));  // starts afresh after finishing
}

}  // namespace
}  // namespace orvel
