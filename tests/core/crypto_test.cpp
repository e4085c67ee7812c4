/*
 * Holds AES-256-GCM sealing and Ed25519 signing to published vectors, then shows that altered
 * input is refused. The vectors are hex text that is decoded to bytes, run through the operation
 * and compared again as lower-case hex, which fixes the exact output. The other tests start from a
 * valid box or signature, confirm that it is accepted where that is not already shown, and then
 * change the data, the key or the lengths.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace orvel {
namespace {

Bytes from_hex(std::string_view text) { return hex_decode(text).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
    const Bytes bytes = from_hex(text);
    // The fatal ASSERT forms cannot be used in a function that returns a value, so a vector of the
    // wrong length is recorded as a failure and the code carries on. The copy below therefore
    // takes the shorter of the two lengths and leaves any remaining bytes zero.
    EXPECT_EQ(bytes.size(), N);
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// Test cases 13, 14 and 16 of the original GCM paper (McGrew and Viega).
struct GcmVector {
    // Each field is hexadecimal text. The tag stands apart here, whereas seal returns it joined to
    // the end of the ciphertext.
    std::string_view key, nonce, plaintext, aad, ciphertext, tag;
};
// The plaintexts differ in how they fill 16-byte blocks: none at all, exactly one, and 60 bytes,
// which end in a partial block of 12. Only the last vector carries additional data.
constexpr GcmVector gcm_vectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, KnownAnswers) {
    for (const auto& v : gcm_vectors) {
        const auto key = array_from_hex<32>(v.key);
        const auto nonce = array_from_hex<12>(v.nonce);
        const auto sealed = aes256gcm::seal(key, nonce, from_hex(v.plaintext), from_hex(v.aad));
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(hex_lower(*sealed), std::string(v.ciphertext) + std::string(v.tag));
        const auto opened = aes256gcm::open(key, nonce, *sealed, from_hex(v.aad));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(hex_lower(*opened), v.plaintext);
    }
}

TEST(Aes256Gcm, RefusesAnythingTampered) {
    aes256gcm::Key key{};
    key[0] = 7;
    const std::string secret = "session token";
    const std::string aad = "memory-field:v1";
    auto box = aes256gcm::seal_with_random_nonce(key, as_bytes_view(secret), as_bytes_view(aad));
    ASSERT_TRUE(box.has_value());
    ASSERT_EQ(box->ciphertext_and_tag.size(), secret.size() + aes256gcm::tag_size);
    auto opened = aes256gcm::open(key, box->nonce, box->ciphertext_and_tag, as_bytes_view(aad));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

    const std::string refused = "Unable to open sealed data: authentication failed";
    // Runs through the ciphertext and on into the tag, so one flipped bit in either has to be
    // enough for a refusal.
    for (std::size_t at = 0; at < box->ciphertext_and_tag.size(); ++at) {
        Bytes flipped = box->ciphertext_and_tag;
        flipped[at] ^= 0x01;
        EXPECT_EQ(aes256gcm::open(key, box->nonce, flipped, as_bytes_view(aad)).error(), refused) << at;
    }
    EXPECT_EQ(aes256gcm::open(key, box->nonce, box->ciphertext_and_tag, as_bytes_view("other")).error(), refused);
    auto other_nonce = box->nonce;
    // The nonce here and the key below are changed in their last byte, which would go unnoticed if
    // only a leading part of them were used.
    other_nonce[11] ^= 0x80;
    EXPECT_EQ(aes256gcm::open(key, other_nonce, box->ciphertext_and_tag, as_bytes_view(aad)).error(), refused);
    auto other_key = key;
    other_key[31] = 1;
    EXPECT_EQ(aes256gcm::open(other_key, box->nonce, box->ciphertext_and_tag, as_bytes_view(aad)).error(), refused);
    // At 13 + 16 - 1 = 28 bytes this is still longer than a tag, so it fails authentication. The
    // 15 bytes below cannot hold a 16-byte tag and get the length error instead.
    const Bytes truncated(box->ciphertext_and_tag.begin(), box->ciphertext_and_tag.end() - 1);
    EXPECT_EQ(aes256gcm::open(key, box->nonce, truncated, as_bytes_view(aad)).error(), refused);
    EXPECT_EQ(aes256gcm::open(key, box->nonce, Bytes(15), {}).error(),
              "Unable to open sealed data: shorter than its tag");
}

TEST(Aes256Gcm, RandomNoncesDiffer) {
    const aes256gcm::Key key{};
    auto first = aes256gcm::seal_with_random_nonce(key, as_bytes_view("same"));
    auto second = aes256gcm::seal_with_random_nonce(key, as_bytes_view("same"));
    // Under one key a GCM nonce must not repeat, since two texts sealed with the same nonce reveal
    // their XOR. Sealing the same text twice therefore has to give different boxes.
    EXPECT_NE(first->nonce, second->nonce);
    EXPECT_NE(first->ciphertext_and_tag, second->ciphertext_and_tag);
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Ed25519Vector {
    std::string_view private_key, public_key, message, signature;
};
constexpr Ed25519Vector ed25519_vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141"
     "438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d29"
     "1612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027"
     "beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : ed25519_vectors) {
        const auto private_key = array_from_hex<32>(v.private_key);
        const Bytes message = from_hex(v.message);
        EXPECT_EQ(hex_lower(ed25519::public_key_from_private(private_key).value()), v.public_key);
        const auto signature = ed25519::sign(private_key, message);
        ASSERT_TRUE(signature.has_value()) << signature.error();
        // Ed25519 signing draws no randomness, so the signature can be compared byte for byte with
        // the published one.
        EXPECT_EQ(hex_lower(*signature), v.signature);
        EXPECT_TRUE(ed25519::verify(from_hex(v.public_key), message, from_hex(v.signature)));
    }
}

TEST(Ed25519, VerifyRefusesAlteredInputs) {
    // This vector has a two-byte message, which gives other_message below a byte to flip.
    const auto& v = ed25519_vectors[2];
    const Bytes public_key = from_hex(v.public_key);
    const Bytes message = from_hex(v.message);
    const Bytes signature = from_hex(v.signature);
    // A signature is 64 bytes, an encoded point followed by a scalar, and altering each byte in
    // turn covers both halves.
    for (std::size_t at = 0; at < signature.size(); ++at) {
        Bytes altered = signature;
        altered[at] ^= 0x01;
        EXPECT_FALSE(ed25519::verify(public_key, message, altered)) << at;
    }
    Bytes other_message = message;
    other_message[0] ^= 0x01;
    EXPECT_FALSE(ed25519::verify(public_key, other_message, signature));
    EXPECT_FALSE(ed25519::verify(from_hex(ed25519_vectors[0].public_key), message, signature));
    // Lengths are known to verify only at run time, so a 63-byte signature, a 31-byte key and an
    // empty signature must each come back as false.
    EXPECT_FALSE(ed25519::verify(public_key, message, Bytes(signature.begin(), signature.end() - 1)));
    EXPECT_FALSE(ed25519::verify(Bytes(31), message, signature));
    EXPECT_FALSE(ed25519::verify(public_key, message, Bytes{}));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
    const auto pair = ed25519::generate();
    ASSERT_TRUE(pair.has_value());
    // The private key alone determines the public one, so deriving it again must give the other
    // half of the generated pair.
    EXPECT_EQ(ed25519::public_key_from_private(pair->private_key).value(), pair->public_key);
    const auto signature = ed25519::sign(pair->private_key, "continuity event");
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(ed25519::verify(pair->public_key, "continuity event", *signature));
    EXPECT_FALSE(ed25519::verify(pair->public_key, "continuity event!", *signature));
}

}  // namespace
}  // namespace orvel
