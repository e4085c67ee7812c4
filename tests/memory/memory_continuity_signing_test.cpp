/*
 * Takes a valid continuity event through the steps that lead to a signed envelope. A signing
 * context adds the account, stream and causal identifiers; preparation checks it with the event
 * and yields canonical signing bytes and a content hash; signing then adds a key id and an Ed25519
 * signature. The content hash covers the envelope without its integrity and signature members,
 * while the signed bytes include integrity, so a link to a previous event changes the signature's
 * input but not the hash. OpenSSL and Python repeat the signature check and the hash outside the
 * code under test.
 */
#include "memory/store/memory_continuity_signing.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/canonical_json.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "memory_record_fixture.h"

namespace orvel {
namespace {

// The event is valid by itself, so a refusal in the tests below comes from the context or from the
// field a test changes.
MemoryContinuityEvent sample_signing_event() {
    return build_memory_continuity_event(testing::sample_memory_record(), "memory.upserted").value();
}

// The streamId is built from the other identities: "stream.memory." followed by account.42, a dot
// and device.desk. The sequence is 1, the lowest accepted value, and the empty last member means
// that there is no previous event hash.
MemoryContinuitySigningContext sample_context() {
    return MemoryContinuitySigningContext{"account.42", "stream.memory.account.42.device.desk", 1, "runtime.core",
                                          "correlation.one", "causation.one", std::nullopt};
}

// A fixed key makes the signatures repeatable. Byte i is i * 7 + 1, giving 1, 8, 15 and so on up
// to 218 at index 31, which still fits in a byte.
ed25519::PrivateKey test_key() {
    ed25519::PrivateKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

// The context is compared with the account and device passed by the caller, which is a separate
// question from whether its identifiers are well formed.
TEST(MemorySigning, ContextMustNameTheActiveAccountAndTheEventsDevice) {
    auto context = sample_context();
    EXPECT_TRUE(verify_memory_continuity_signing_context(context, "account.42", "device.desk").has_value());
    // The comparison is exact: a different case in the first letter makes it another account, and
    // the mismatch is reported rather than a malformed identifier.
    context.account_ref = "Account.42";
    EXPECT_EQ(verify_memory_continuity_signing_context(context, "account.42", "device.desk").error(),
              "memory continuity signing accountRef does not match the active account");
    context = sample_context();
    // The context is unchanged and valid for device.desk. Asking on behalf of device.phone fails
    // because the stream name ends in the other device.
    EXPECT_EQ(verify_memory_continuity_signing_context(context, "account.42", "device.phone").error(),
              "memory continuity signing streamId does not belong to the active account and source device");
}

// Each case spoils one context field and expects the matching message. A previous hash must be 64
// lowercase hex digits: 64 times "A", 63 digits and a final "g" all fail, while 64 times "f"
// passes.
TEST(MemorySigning, PreparationChecksInOrder) {
    using C = MemoryContinuitySigningContext;
    struct Case {
        std::string_view name;
        std::function<void(C&)> change;
        std::string_view error;
    };
    const Case cases[] = {
        {"sequence 0", [](C& c) { c.stream_sequence = 0; }, "continuity streamSequence must be at least 1"},
        {"sequence negative", [](C& c) { c.stream_sequence = -4; }, "continuity streamSequence must be at least 1"},
        {"accountRef", [](C& c) { c.account_ref = "Acc"; }, "continuity accountRef is not a valid v1 identifier"},
        {"streamId", [](C& c) { c.stream_id = "s"; }, "continuity streamId is not a valid v1 identifier"},
        {"runtimeId", [](C& c) { c.runtime_id = "R.1"; }, "continuity runtimeId is not a valid v1 identifier"},
        {"correlationId", [](C& c) { c.correlation_id = ""; }, "continuity correlationId is not a valid v1 identifier"},
        {"causationId", [](C& c) { c.causation_id = "c c"; }, "continuity causationId is not a valid v1 identifier"},
        {"hash upper", [](C& c) { c.previous_event_hash = std::string(64, 'A'); },
         "previousEventHash must be a 64-character SHA-256 hex value"},
        {"hash 63", [](C& c) { c.previous_event_hash = std::string(63, 'a'); },
         "previousEventHash must be a 64-character SHA-256 hex value"},
        {"hash g", [](C& c) { c.previous_event_hash = std::string(63, 'a') + "g"; },
         "previousEventHash must be a 64-character SHA-256 hex value"},
        {"hash ok", [](C& c) { c.previous_event_hash = std::string(64, 'f'); }, ""},
    };
    for (const auto& c : cases) {
        // Both the context and the event are rebuilt for each row, so no earlier change carries
        // over.
        auto context = sample_context();
        c.change(context);
        const auto prepared = prepare_memory_continuity_event(sample_signing_event(), context);
        if (c.error.empty()) {
            EXPECT_TRUE(prepared.has_value()) << c.name;
        } else {
            ASSERT_FALSE(prepared.has_value()) << c.name;
            EXPECT_EQ(prepared.error(), c.error) << c.name;
        }
    }
    // Preparation also runs the event's own validation, so an event altered after it was built
    // cannot reach signing with the wrong version.
    auto event = sample_signing_event();
    event.version = 2;
    EXPECT_EQ(prepare_memory_continuity_event(event, sample_context()).error(),
              "memory continuity candidate is not protocol v1");
}

// Fixes the exact bytes that are signed: members sorted by name at each level, no spaces, 1.0 kept
// as a float and an absent previousEventHash written as null.
TEST(MemorySigning, SigningInputIsCanonicalAndTheHashLeavesIntegrityOut) {
    auto record = testing::sample_memory_record();
    record.confidence = 1.0;
    record.data = nlohmann::json{{"b", 1}, {"a", 2}};
    // The record's fields were changed above, so its hash is computed again before the event is
    // built; otherwise content_hash would still describe the old values.
    record.content_hash = compute_memory_record_content_hash(record).value();
    const auto event = build_memory_continuity_event(record, "memory.upserted").value();
    const auto prepared = prepare_memory_continuity_event(event, sample_context()).value();
    const auto& input = prepared.signing_input;
    // The input begins with causationId although the envelope text begins with eventId, because
    // this form is sorted. The match stops at contentHash, whose value is not spelled out here.
    EXPECT_TRUE(input.starts_with(R"({"causationId":"causation.one","correlationId":"correlation.one","entityId":"memory.fact.abc123","eventId":"event.memory.one","hlc":{"counter":0,"nodeId":"device.desk","wallTime":"2024-05-01T10:00:00Z"},"integrity":{"contentHash":")"))
        << input;
    EXPECT_NE(input.find(R"(","hashAlgorithm":"sha256","previousEventHash":null},"occurredAt":"2024-05-01T10:00:00Z","origin":{"accountRef":"account.42","deviceId":"device.desk","product":"orvel","runtimeId":"runtime.core"},"payload":{"data":{"assertionState":"active","canonicalKind":"fact","confidence":1.0,"createdAt":"2024-05-01T10:00:00Z","data":{"a":2,"b":1,"sourceAgent":"agent.helper"},)"),
              std::string::npos)
        << input;
    // Tombstone sorts last, and nothing follows it but the closing brace, so no signature member
    // is part of what is signed.
    EXPECT_TRUE(input.ends_with(R"("revision":1,"streamId":"stream.memory.account.42.device.desk","streamSequence":1,"tombstone":false})"));

    // The same event and context give the same bytes; causationId moves the content
    // hash, previousEventHash only the signing input.
    const auto again = prepare_memory_continuity_event(event, sample_context()).value();
    EXPECT_EQ(again.signing_input, input);
    auto context = sample_context();
    context.causation_id = "causation.two";
    // The causationId is outside integrity, so it is part of the hashed content and a new value
    // must give a new hash.
    EXPECT_NE(prepare_memory_continuity_event(event, context)->integrity.content_hash, prepared.integrity.content_hash);
    context = sample_context();
    context.previous_event_hash = std::string(64, 'a');
    // The previous hash sits inside integrity, which the content hash leaves out. The signed bytes
    // still contain it, so the signature covers the link to the earlier event.
    const auto chained = prepare_memory_continuity_event(event, context).value();
    EXPECT_EQ(chained.integrity.content_hash, prepared.integrity.content_hash);
    EXPECT_NE(chained.signing_input, input);
}

TEST(MemorySigning, EnvelopeCarriesAnUnpaddedSignatureAndNoProtocolMembers) {
    const auto prepared = prepare_memory_continuity_event(sample_signing_event(), sample_context()).value();
    // The key id follows the same identifier rule as the other ids, and two letters are too short
    // for it.
    EXPECT_EQ(sign_memory_continuity_envelope(prepared, "ke", test_key()).error(),
              "continuity signature.keyId is not a valid v1 identifier");
    const auto envelope = sign_memory_continuity_envelope(prepared, "key.installation.one", test_key()).value();
    // An Ed25519 signature has 64 bytes, or 512 bits. At 6 bits a character that takes 86
    // characters; padding would have made it 88.
    EXPECT_EQ(envelope.signature.value.size(), 86u);
    EXPECT_EQ(envelope.signature.value.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Ed25519 derives its nonce from the key and the message, so signing the same input twice must
    // give the same value.
    EXPECT_EQ(sign_memory_continuity_envelope(prepared, "key.installation.one", test_key())->signature.value,
              envelope.signature.value);
    const auto text = MemoryContinuityEnvelope_write_json(envelope);
    // The envelope is written in declaration order, not sorted like the signing input. A verifier
    // must therefore rebuild the canonical form and cannot check the signature against this text
    // as it stands.
    EXPECT_TRUE(text.starts_with(R"({"eventId":"event.memory.one","streamId":"stream.memory.account.42.device.desk","streamSequence":1,"hlc":{"wallTime")"));
    EXPECT_EQ(text.find("protocolId"), std::string::npos);
    EXPECT_EQ(text.find("\"version\""), std::string::npos);
    EXPECT_NE(text.find(R"("origin":{"accountRef":"account.42","product":"orvel","deviceId":"device.desk","runtimeId":"runtime.core"})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("integrity":{"hashAlgorithm":"sha256","contentHash":")" + envelope.integrity.content_hash +
                        R"(","previousEventHash":null},"signature":{"algorithm":"Ed25519","keyId":"key.installation.one","value":")"),
              std::string::npos);
    // The ordered parser keeps the members as written; the plain one would sort them and hide a
    // change in their order.
    const auto parsed = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "streamId", "streamSequence", "hlc", "occurredAt", "entityId",
                                              "revision", "tombstone", "origin", "correlationId", "causationId",
                                              "payload", "integrity", "signature"}));
}

// Checks the results with independent tools, so a mistake shared by the project's own signer and
// hasher would still be noticed. The test needs openssl and python3 to be runnable.
TEST(MemorySigning, OpensslVerifiesTheSignatureAndPythonRecomputesTheContentHash) {
    testing::TempFolder folder;
    const auto prepared = prepare_memory_continuity_event(sample_signing_event(), sample_context()).value();
    const auto envelope = sign_memory_continuity_envelope(prepared, "key.installation.one", test_key()).value();
    const auto public_key = ed25519::public_key_from_private(test_key()).value();

    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix and the raw key.
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), public_key.begin(), public_key.end());
    // PEM uses the standard base64 alphabet with padding. The 44 bytes of prefix and key encode to
    // 59 characters, the two URL-form characters are swapped back, and one "=" brings the length
    // to 60, short enough for a single PEM line.
    std::string b64 = base64url_encode(der);
    std::replace(b64.begin(), b64.end(), '-', '+');
    std::replace(b64.begin(), b64.end(), '_', '/');
    while (b64.size() % 4 != 0) b64.push_back('=');
    const auto path = [&](std::string_view name) { return (folder.path() / name).string(); };
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before openssl opens it.
    std::ofstream(path("key.pem")) << "-----BEGIN PUBLIC KEY-----\n" << b64 << "\n-----END PUBLIC KEY-----\n";
    // Binary mode keeps the bytes exactly as signed, with no newline translation on any platform.
    std::ofstream(path("input.json"), std::ios::binary) << prepared.signing_input;
    // OpenSSL expects the raw 64 signature bytes, so the text form from the envelope is decoded
    // first. This also shows that the envelope's value is usable by itself.
    const auto signature = base64url_decode(envelope.signature.value).value();
    std::ofstream(path("signature.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin with the
    // whole signing input. Exit code 0 means the signature was verified.
    EXPECT_EQ(testing::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", path("key.pem"), "-rawin",
                                    "-in", path("input.json"), "-sigfile", path("signature.bin")}),
              0);
    // The same file gains one trailing space and must now fail. Without this step, a command that
    // succeeded whatever its input would look like a pass.
    std::ofstream(path("input.json"), std::ios::binary) << prepared.signing_input << " ";
    EXPECT_NE(testing::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", path("key.pem"), "-rawin",
                                    "-in", path("input.json"), "-sigfile", path("signature.bin")}),
              0);

    std::ofstream(path("envelope.json"), std::ios::binary) << MemoryContinuityEnvelope_write_json(envelope);
    // The script removes integrity and signature, then writes the rest with sorted keys, no spaces
    // and unescaped UTF-8, which has to match the canonical form byte for byte. It exits with 3 on
    // a hash mismatch, distinct from the 1 that Python gives for an uncaught exception.
    std::ofstream(path("check.py")) << "import hashlib, json, sys\n"
                                       "e = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                       "want = e['integrity']['contentHash']\n"
                                       "del e['integrity'], e['signature']\n"
                                       "t = json.dumps(e, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                                       "sys.exit(0 if hashlib.sha256(t.encode('utf-8')).hexdigest() == want else 3)\n";
    EXPECT_EQ(testing::run_program({"python3", path("check.py"), path("envelope.json")}), 0);
}

}  // namespace
}  // namespace orvel
