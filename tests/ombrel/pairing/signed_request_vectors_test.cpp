// Fixed vectors for what a phone signs and what the replay guard stores. The
// expected bytes are written out from the wire rules and their digests and the
// signature come from python3's hashlib and cryptography, not from this code.
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/pairing_proof.h"
#include "pairing_flow_fixture.h"

namespace orvel {
namespace {

// The members are out of alphabetical order at both levels, and the values include a float in
// exponent form, a negative number, null, a letter outside ASCII and an escaped tab. In the raw
// string \t is two characters, which the JSON parser turns into one tab.
constexpr std::string_view kBody =
    R"({"z":{"b":1,"a":2},"ratio":1e16,"note":"é\t/","n":[1,-2,true,null],"deviceId":"device.phone.one","accountRef":"account.42"})";
constexpr std::string_view kPath = "/v1/continuity/pairing/trust";

TEST(SignedRequestVectors, MaterialAndLogicalHashOfOneFixedRequest) {
    const auto body = nlohmann::json::parse(kBody);
    // The lower-case method and the blanks around the key are deliberate: the material below holds
    // "POST" and "idem.1". The time keeps its +02:00 offset as given, so it is not rewritten to
    // UTC.
    const auto material = build_signed_request_material("post", kPath, "session.continuity.golden",
                                                        "key.device.phone.one", "request.golden.1",
                                                        "2026-03-01T10:00:00+02:00", " idem.1 ", body);
    ASSERT_TRUE(material.has_value()) << material.error();
    // Of the body only accountRef appears by itself. Everything else in it, deviceId included, is
    // covered by the signature through bodyHash alone.
    EXPECT_EQ(canonical_json_text(*material).value(),
              R"({"accountRef":"account.42","bodyHash":"4df7118e8a8f0fe2e98aa18d426591fe179320d7b4a50b7bb9429e2b6dd249b8",)"
              R"("idempotencyKey":"idem.1","keyId":"key.device.phone.one","method":"POST",)"
              R"("path":"/v1/continuity/pairing/trust","requestId":"request.golden.1",)"
              R"("requestedAt":"2026-03-01T10:00:00+02:00","sessionId":"session.continuity.golden"})");
    EXPECT_EQ(canonical_json_sha256_hex(*material).value(),
              "ebb56cd90c8e17d5083234eccf16a7c7928177689b1ef082f7f5a50bb9c4e3a0");

    // RFC 8032's first key signs those bytes; the verifier accepts exactly them.
    const OmbrelPublicKey rfc8032{"Ed25519", "key.device.phone.one", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",
                                  "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9"};
    const std::string signature = "iOmkGkpDo-Ml2rTIHdgDY24BLo9hMXjO-GB8lpxDILD8BOPPgqMPHycnqd7Fsod4a79qRuSeHfF6SxCrMbj6AQ";
    EXPECT_TRUE(verify_pairing_proof_signature(rfc8032, *material, signature));

    // A missing idempotency_key stands for a request without that header, which is not the same as
    // an empty one.
    struct Case {
        const char* name;
        std::optional<std::string> idempotency_key;
        std::string_view body;
        std::string expected;
    };
    // Swaps nine characters for nine, so "device.phone.one" becomes "device.phone.onf": the length
    // and the JSON structure stay, and only one letter differs. If kBody lost the text
    // "phone.one", find would give npos and replace would throw.
    const std::string changed_body = std::string(kBody).replace(std::string(kBody).find("phone.one"), 9, "phone.onf");
    // The two rows differ only in the idempotency key, so the different digests show that the key
    // is part of the logical hash.
    const Case hashes[] = {
        {"the request", std::string("idem.1"), kBody,
         "logical-v2:6a412fa9a18de486a03e3011a56aa41b27a60b2a2379d1eeb9ff09c73dccc564"},
        {"no idempotency header", std::nullopt, kBody,
         "logical-v2:26fe87819c5d24dca0de4c7ce6e1dba7a50a535e52e4601e0e687103b81cf7c4"},
    };
    // The logical hash takes no request time, unlike the material. That is why a retry signed
    // again at a later time still has the same hash.
    for (const auto& c : hashes)
        EXPECT_EQ(compute_signed_request_hash("post", kPath, "session.continuity.golden", "key.device.phone.one",
                                              "request.golden.1", c.idempotency_key, nlohmann::json::parse(c.body))
                      .value(),
                  c.expected)
            << c.name;

    // A re-signed retry moves only the material; one body character moves both.
    const auto later = build_signed_request_material("POST", kPath, "session.continuity.golden", "key.device.phone.one",
                                                     "request.golden.1", "2026-03-01T08:04:00Z", "idem.1", body).value();
    EXPECT_EQ(later["bodyHash"], (*material)["bodyHash"]);
    // The body is unchanged, but requestedAt is among the signed bytes, so the signature made for
    // the earlier time does not carry over to the new one.
    EXPECT_FALSE(verify_pairing_proof_signature(rfc8032, later, signature));
    const auto other = nlohmann::json::parse(changed_body);
    EXPECT_EQ(build_signed_request_material("POST", kPath, "session.continuity.golden", "key.device.phone.one",
                                            "request.golden.1", "2026-03-01T10:00:00+02:00", "idem.1", other)
                  .value()["bodyHash"],
              "2f9c25d239a3c860043bd57b47ef936f59e32a0f9fb91d5a31cb0579d0fc807f");
    // Same request id and idempotency key, another body: the hash has to differ, or the two
    // requests could not be told apart by it.
    EXPECT_NE(compute_signed_request_hash("post", kPath, "session.continuity.golden", "key.device.phone.one",
                                          "request.golden.1", std::string("idem.1"), other).value(),
              hashes[0].expected);
}

// Header values arrive with blanks around them; the phone signed the trimmed
// values, and the checks and the material use those.
TEST_F(PairingFlow, SignedHeadersAreUsedTrimmed) {
    const auto paired = pair("ES256", "device.phone.one");
    const nlohmann::json body = {{"accountRef", "account.42"}, {"deviceId", "device.phone.one"}};
    auto headers = sign_request(paired, "request.padded", "2026-03-01T08:00:00Z", body);
    // The padding goes on after signing and on every header, so verification succeeds only if the
    // values are trimmed before they are compared or put in the material.
    for (auto& [name, value] : headers) value = " \t" + value + "  ";
    const auto verified = verify(headers, body);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(verified->device_id, "device.phone.one");
    // The stored id is the trimmed one; stored with its blanks, the same request sent without them
    // would count as another id.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT request_id FROM ombrel_session_requests").value(), "request.padded");
}

}  // namespace
}  // namespace orvel
