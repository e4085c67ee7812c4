/*
 * Feeds the pairing proof check and the consume-request rules hand-built inputs and compares
 * results down to the exact error text, so rewording a message fails here. The first test signs a
 * small JSON value with a fresh Ed25519 pair and spoils a part of the key record or signature per
 * case. The second takes a P-256 key and signed request from the phone client and rewrites the
 * same signature and point in other encodings. The third needs no keys and covers setup codes,
 * versions, capabilities, body normalising and the time window. The tests share only the helper
 * that builds key records.
 */
#include "ombrel/pairing/pairing_proof.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/crypto.h"
#include "core/hex.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/consume_request.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "ombrel/phone_client.h"

namespace orvel {
namespace {

// The value and the thumbprint come from the same bytes, so a record made from bad bytes still
// agrees with itself. It passes the encoding and thumbprint checks and gets as far as the length,
// point or signature check a case is meant to hit.
OmbrelPublicKey record_of(std::string algorithm, const std::vector<std::uint8_t>& bytes) {
    return {std::move(algorithm), "key.phone", base64url_encode(std::span<const std::uint8_t>(bytes)),
            public_key_thumbprint(bytes)};
}

TEST(PairingProof, ChecksInOrderWithTheirTexts) {
    const auto pair = ed25519::generate().value();
    const std::vector<std::uint8_t> key(pair.public_key.begin(), pair.public_key.end());
    // nlohmann::json keeps object members sorted by key, so writing b before a here leaves no
    // trace in the parsed value.
    const auto value = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
    // The signature covers the canonical text, not the literal above. The verifier is handed the
    // value and has to arrive at the same bytes.
    const auto signature = ed25519::sign(pair.private_key, canonical_json_text(value).value()).value();
    const auto good = base64url_encode(std::span<const std::uint8_t>(signature));
    const auto ed = record_of("Ed25519", key);

    auto upper = ed;
    // This relies on the thumbprint holding at least one lower-case letter; without one the copy
    // would equal the good record and verify.
    for (auto& c : upper.thumbprint) c = static_cast<char>(std::toupper(c));
    auto padded = ed;
    // A 32-byte key takes 43 base64url characters, so one "=" gives a properly padded 44. It is
    // refused all the same, and the thumbprint is left correct so that only the encoding is at
    // fault.
    padded.value += "=";
    // Copied from the upper-case record, so it carries two faults at once. The text expected for
    // it settles which check comes first.
    auto unsupported_and_wrong = upper;
    unsupported_and_wrong.algorithm = "RS256";
    auto lower_name = ed;
    lower_name.algorithm = "ed25519";
    // The right length, but as a little-endian y coordinate of 2 it matches no point on the curve,
    // so the length check passes and the point check has to refuse it.
    std::vector<std::uint8_t> not_a_point(32, 0);
    not_a_point[0] = 2;
    std::vector<std::uint8_t> short_key(key.begin(), key.end() - 1);
    // s + L: the same signature with a non-canonical scalar.
    auto high_s = signature;
    // Lowest byte first, like the s half of the signature, so the loop can add from index 0
    // upwards.
    const auto order = hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
    unsigned carry = 0;
    // Adds byte by byte into the second half, bytes 32 to 63, leaving the first half alone. For
    // example 0xf0 + 0xed gives 0x1dd: 0xdd is stored and 1 carried. As s is below L, the sum
    // stays below 2L and fits in the 32 bytes, so no carry is lost at the end.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = high_s[32 + i] + order[i] + carry;
        high_s[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    struct Case {
        const char* name;
        OmbrelPublicKey key;
        std::string signature;
        std::string error;  // empty: verifies
    };
    // The two ES256 rows pair filler bytes with the Ed25519 signature. They expect the general
    // verification text, not a text about key length or encoding.
    const Case cases[] = {
        {"good", ed, good, ""},
        {"padded key", padded, good, "invalid_pairing_proof: public key encoding is invalid"},
        {"upper-case thumbprint", upper, good, "invalid_pairing_proof: public key thumbprint mismatch"},
        {"mismatch before algorithm", unsupported_and_wrong, good, "invalid_pairing_proof: public key thumbprint mismatch"},
        {"padded signature", ed, good + "=", "invalid_pairing_proof: signature encoding is invalid"},
        {"lower-case algorithm", lower_name, good, "invalid_pairing_proof: unsupported public-key algorithm"},
        {"31-byte key", record_of("Ed25519", short_key), good, "invalid_pairing_proof: public key length is invalid"},
        {"63-byte signature", ed, base64url_encode(std::span<const std::uint8_t>(signature.data(), 63)),
         "invalid_pairing_proof: signature length is invalid"},
        {"not a curve point", record_of("Ed25519", not_a_point), good, "invalid_pairing_proof: public key is invalid"},
        {"s + L", ed, base64url_encode(std::span<const std::uint8_t>(high_s)),
         "invalid_pairing_proof: proof-of-possession verification failed"},
        {"es256 raw r||s", record_of("ES256", std::vector<std::uint8_t>(65, 4)), good,
         "invalid_pairing_proof: proof-of-possession verification failed"},
        {"es256 compressed point", record_of("ES256", std::vector<std::uint8_t>(33, 2)), good,
         "invalid_pairing_proof: proof-of-possession verification failed"},
    };
    for (const auto& c : cases) {
        const auto verified = verify_pairing_proof_signature(c.key, value, c.signature);
        // Success is mapped to the empty string, so one comparison serves both outcomes and
        // error() is read only after a failure.
        EXPECT_EQ(verified ? std::string() : verified.error(), c.error) << c.name;
    }
    // Member order does not matter; a changed value does.
    EXPECT_TRUE(verify_pairing_proof_signature(ed, nlohmann::json::parse(R"({"a":[true,null],"b":1})"), good));
    EXPECT_FALSE(verify_pairing_proof_signature(ed, nlohmann::json::parse(R"({"a":[true,null],"b":2})"), good));
    EXPECT_TRUE(is_ed25519_point(key));
}

// A genuine P-256 key and signature from the phone stand-in: they verify, while the
// same signature as raw r||s, or the same key as a compressed point, does not.
TEST(PairingProof, Es256TakesOnlyDerSignaturesAndUncompressedPoints) {
    const auto phone_key = testing::phone_key("ES256", "key.phone");
    // The same object goes to the phone and to the material builder below; a difference between
    // the two would break the signature.
    const nlohmann::json body = {{"accountRef", "account.42"}};
    const auto signed_request = testing::phone("sign-request", {{"privateKey", phone_key.private_pem},
                                                                {"keyId", "key.phone"},
                                                                {"sessionId", "session.one"},
                                                                {"accountRef", "account.42"},
                                                                {"requestId", "request.one"},
                                                                {"requestedAt", "2026-03-01T08:00:00Z"},
                                                                {"method", "POST"},
                                                                {"path", "/v1/continuity/pairing/trust"},
                                                                {"body", body}});
    // Rebuilds what the phone signed from the same method, path, ids and time. Changing one of
    // these literals means changing it in the request above too.
    const auto material = build_signed_request_material("POST", "/v1/continuity/pairing/trust", "session.one",
                                                        "key.phone", "request.one", "2026-03-01T08:00:00Z",
                                                        std::nullopt, body)
                              .value();
    const auto der_text = signed_request["headers"]["x-vaskerune-signature"].get<std::string>();
    const auto point = base64url_decode(phone_key.public_key["value"].get<std::string>()).value();
    // One tag byte, then 32 bytes each of x and y. The indexes 33 and 64 used further down depend
    // on this length.
    ASSERT_EQ(point.size(), 65u);
    const auto uncompressed = record_of("ES256", point);
    const auto verified = verify_pairing_proof_signature(uncompressed, material, der_text);
    // Must hold first: if the genuine signature failed, the refusals at the end would prove
    // nothing about encodings.
    ASSERT_TRUE(verified.has_value()) << verified.error();

    // DER: 30 len 02 rlen r 02 slen s, each integer then set right-aligned in 32 bytes.
    const auto der = base64url_decode(der_text).value();
    ASSERT_EQ(der.at(0), 0x30);
    std::vector<std::uint8_t> raw(64, 0);
    // Skips the sequence tag and its length. One length byte is enough, as two P-256 integers take
    // at most 70 bytes with their headers.
    std::size_t at = 2;
    for (std::size_t half = 0; half < 2; ++half) {
        ASSERT_EQ(der.at(at), 0x02);
        std::size_t length = der.at(at + 1);
        at += 2;
        // DER puts a zero byte before an integer whose top bit is set, which makes it 33 bytes
        // long. Dropping it brings the length back to 32.
        while (length > 32) {
            ++at;
            --length;
        }
        // Right alignment matters for short integers: an r of 31 bytes lands at offset 1 and
        // leaves raw[0] zero.
        std::copy_n(der.begin() + static_cast<std::ptrdiff_t>(at), length,
                    raw.begin() + static_cast<std::ptrdiff_t>(half * 32 + 32 - length));
        at += length;
    }
    ASSERT_EQ(at, der.size());
    // The last byte of y gives its parity: odd is tagged 3, even 2. The tag and x then make 33
    // bytes.
    std::vector<std::uint8_t> compressed{static_cast<std::uint8_t>((point[64] & 1) ? 3 : 2)};
    compressed.insert(compressed.end(), point.begin() + 1, point.begin() + 33);

    constexpr std::string_view refused = "invalid_pairing_proof: proof-of-possession verification failed";
    EXPECT_EQ(verify_pairing_proof_signature(uncompressed, material, base64url_encode(std::span<const std::uint8_t>(raw)))
                  .error(),
              refused);
    // The thumbprint is recomputed from the compressed bytes, so the refusal cannot come from a
    // thumbprint mismatch.
    EXPECT_EQ(verify_pairing_proof_signature(record_of("ES256", compressed), material, der_text).error(), refused);
}

TEST(ConsumeRequestRules, FormsVersionsAndCapabilities) {
    struct Code {
        const char* text;
        bool valid;
    };
    // Digits and the look-alikes O, I, 0 and 1 are accepted. The code without dashes has 14
    // characters like a valid one, so length alone is not enough.
    for (const auto& c : {Code{"ABCD-EFGH-JKLM", true}, Code{"A1B0-OOOO-IIII", true}, Code{"abcd-efgh-jklm", false},
                          Code{"ABCDEFGHJKLMNP", false}, Code{"ABCD-EFGH-JKL", false}})
        EXPECT_EQ(is_valid_setup_code_format(c.text), c.valid) << c.text;
    OmbrelRuntimeIdentity runtime{"runtime.phone", "ombrel-android", "", {"ombrel"}, {"sync.push"}};
    // Only the version changes between rounds, so it alone decides the result. A suffix after "-"
    // must be non-empty and lower-case, and a second "+" is refused.
    for (const auto& [version, valid] : std::vector<std::pair<std::string, bool>>{
             {"1.2.3", true}, {"0.10.0-beta.1", true}, {"2.0.0+build.7", true}, {"1.2", false}, {"1.2.3.4", false},
             {"1.2.3-", false}, {"1.2.3-Beta", false}, {"v1.2.3", false}, {"1.2.3+a+b", false}}) {
        runtime.version = version;
        EXPECT_EQ(validate_runtime_identity(runtime).has_value(), valid) << version;
    }
    EXPECT_EQ(validate_continuity_capabilities({}).error(), "capability_mismatch: at least one capability is required");
    EXPECT_EQ(validate_continuity_capabilities({"sync.push", "sync.push"}).error(),
              "capability_mismatch: capabilities must be unique");
    EXPECT_EQ(validate_continuity_capabilities({"sync.push", "Sync.Pull"}).error(),
              "capability_mismatch: unsupported capability Sync.Pull");

    // The old contract field becomes protocolId, the message type is filled in, and the code,
    // absent from the body, is taken from the second argument and trimmed.
    const auto legacy = normalize_consume_body(
        nlohmann::json::parse(R"({"contract":"vaskerune.continuity.pairing.v1","contractVersion":1})"),
        {{"code", "  ABCD-EFGH-JKLM "}});
    ASSERT_TRUE(legacy.has_value()) << legacy.error();
    EXPECT_EQ((*legacy)["protocolId"], "vaskerune.continuity.pairing.v1");
    EXPECT_EQ((*legacy)["messageType"], "consumeRequest");
    EXPECT_EQ((*legacy)["setupCode"], "ABCD-EFGH-JKLM");
    EXPECT_EQ(normalize_consume_body(nlohmann::json::array(), {}).error(),
              "invalid_pairing_request: consume body must be a JSON object");
    // The wrapper is refused even when empty and even though a setupCode stands beside it.
    EXPECT_EQ(normalize_consume_body(nlohmann::json::parse(R"({"setupCode":"X","pairing":{}})"), {}).error(),
              "invalid_pairing_request: legacy pairing wrapper contains unsupported fields");
    // A blank code counts as missing in the body and in the second argument alike.
    EXPECT_EQ(normalize_consume_body(nlohmann::json::parse(R"({"c":"  "})"), {{"c", " "}}).error(),
              "invalid_pairing_request: setupCode is required for pairing");
    // Normalising lets both names through; the refusal comes only when the result is read as a
    // consume request.
    const auto both = normalize_consume_body(
        nlohmann::json::parse(R"({"protocolId":"x","contract":"y","setupCode":"ABCD-EFGH-JKLM"})"), {});
    EXPECT_TRUE(read_consume_request(*both).error().starts_with(
        "invalid_pairing_request: consume payload does not match v1: "));

    const auto created = "2026-03-01T08:00:00Z", expires = "2026-03-01T08:10:00Z";
    const auto now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        parse_rfc3339("2026-03-01T08:01:00Z").value());
    // Both ends are inclusive. The earliest time is five minutes before created, 07:55:00, and the
    // latest five minutes after now, 08:06:00, although expires is later still.
    EXPECT_TRUE(check_requested_at_window("2026-03-01T07:55:00Z", created, expires, now));
    EXPECT_FALSE(check_requested_at_window("2026-03-01T07:54:59Z", created, expires, now));
    EXPECT_TRUE(check_requested_at_window("2026-03-01T08:06:00Z", created, expires, now));
    EXPECT_FALSE(check_requested_at_window("2026-03-01T08:06:01Z", created, expires, now));
    EXPECT_EQ(check_requested_at_window("not a time", created, expires, now).error(),
              "invalid_pairing_request: requestedAt must be RFC3339");
}

}  // namespace
}  // namespace orvel
