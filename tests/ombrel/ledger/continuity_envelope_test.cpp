/*
 * Pins how a continuity envelope is written and read, and what its content hash and signing input
 * cover. Many checks start from one fixed sample, write it as text or as a value, alter that form
 * and read it back, so the expected result is the sample, the sample with the same edit, or the
 * start of an error. Two tests bring in a second opinion: a Python script that recomputes the
 * content hash, and the memory store's own signing code, whose envelope must pass through this
 * reader and writer unchanged.
 */
#include "core/continuity_envelope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "memory/memory_record_fixture.h"
#include "core/base64url.h"
#include "core/continuity_identifier.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/json_text_reader.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "memory/store/memory_continuity_signing.h"

namespace orvel {
namespace {

// The payload carries an accented letter, a slash and a newline, characters that JSON writers may
// escape differently, beside an integer and an array. Sequence 2 and revision 3 differ, so
// swapping the two would show. The content hash and signature are filler of no real meaning: a
// test that needs a true hash has to compute it first. Designated initializers must stay in the
// order in which the struct declares its members.
ContinuityEventEnvelope sample_envelope() {
    return ContinuityEventEnvelope{
        .event_id = "evt.a",
        .stream_id = "stream.projects.account.42",
        .stream_sequence = 2,
        .hlc = {"2026-03-01T08:00:00Z", 0, "device.desk"},
        .occurred_at = "2026-03-01T08:00:00Z",
        .entity_id = "project.one",
        .revision = 3,
        .tombstone = false,
        .origin = {"account.42", "orvel", "device.desk", "runtime.desk"},
        .correlation_id = "correlation.one",
        .causation_id = "causation.one",
        .payload = {"projects", "project.upserted", "project.one",
                    nlohmann::json{{"title", "Caf\u00e9 / plan\n"}, {"count", 5}, {"tags", {"a", "b"}}}},
        .integrity = {"sha256", std::string(64, 'a'), std::nullopt},
        .signature = {"Ed25519", "key.desk", "sig"},
    };
}

// The allowed length runs from 3 to 128: "abc" and 128 letters pass, "ab" and 129 fail. The first
// character has to be a lowercase letter, so "1ab" fails although digits are fine later on. Dot,
// underscore, colon and hyphen are accepted inside; slash, space, capitals and non-ASCII letters
// are not.
TEST(ContinuityEnvelope, ContractIdentifiers) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {{"abc", true},
                          {std::string(128, 'a'), true},
                          {"stream.memory.account.42.device.desk", true},
                          {"a.b_c:d-9", true},
                          {"ab", false},
                          {std::string(129, 'a'), false},
                          {"Abc", false},
                          {"1ab", false},
                          {"a/b", false},
                          {"a b", false},
                          {"a\u00e9b", false}};
    for (const auto& c : cases) {
        const auto checked = validate_contract_identifier(c.text, "origin.deviceId");
        EXPECT_EQ(checked.has_value(), c.valid) << c.text;
        // The second argument only labels the error. The refused text itself does not appear in
        // the message.
        if (!checked) { EXPECT_EQ(checked.error(), "Continuity origin.deviceId is not a contract identifier"); }
    }
}

TEST(ContinuityEnvelope, WrittenFormKeepsDeclarationOrderAndNullPreviousHash) {
    const auto text = ContinuityEventEnvelope_to_json_string(sample_envelope()).value();
    const auto ordered = parse_json_strict_ordered(text).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "streamId", "streamSequence", "hlc", "occurredAt", "entityId",
                                              "revision", "tombstone", "origin", "correlationId", "causationId",
                                              "payload", "integrity", "signature"}));
    EXPECT_NE(text.find(R"("integrity":{"hashAlgorithm":"sha256","contentHash":")"), std::string::npos);
    // An absent previous hash is written as null, not left out. The closing brace in the fragment
    // also pins the member as the last one of integrity.
    EXPECT_NE(text.find(R"("previousEventHash":null})"), std::string::npos);
    EXPECT_NE(text.find(R"("hlc":{"wallTime":"2026-03-01T08:00:00Z","counter":0,"nodeId":"device.desk"})"),
              std::string::npos);
    // The value form and the text form are the same written form.
    EXPECT_EQ(ContinuityEventEnvelope_to_json_value(sample_envelope()), ordered);
}

TEST(ContinuityEnvelope, ReaderTakesObjectsAndArraysAndRefusesMissingMembers) {
    const auto envelope = sample_envelope();
    const auto text = ContinuityEventEnvelope_to_json_string(envelope).value();
    EXPECT_EQ(ContinuityEventEnvelope_deserialize_from_str(text).value(), envelope);

    auto value = ContinuityEventEnvelope_to_json_value(envelope);
    // The sample has no previous hash, so dropping the member must read the same as its null. The
    // unknown member added next is ignored.
    value["integrity"].erase("previousEventHash");
    value["extra"] = 1;
    EXPECT_EQ(ContinuityEventEnvelope_deserialize_from_str(value.dump()).value(), envelope);

    // The array form is the member values in written order without their names. Only the outer
    // record becomes an array here; its inner records stay objects, so one text may mix both
    // forms.
    nlohmann::ordered_json as_array = nlohmann::ordered_json::array();
    const auto written = ContinuityEventEnvelope_to_json_value(envelope);
    for (const auto& [key, member] : written.items()) as_array.push_back(member);
    EXPECT_EQ(ContinuityEventEnvelope_deserialize_from_str(as_array.dump()).value(), envelope);

    // causationId is required, unlike the previous hash above. Errors from the text reader are
    // compared by their start, which leaves room for words after it.
    auto no_causation = ContinuityEventEnvelope_to_json_value(envelope);
    no_causation.erase("causationId");
    const auto refused = ContinuityEventEnvelope_deserialize_from_str(no_causation.dump());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("missing field `causationId`")) << refused.error();

    auto twice = text;
    // Position 1 is just after the opening brace, so the text now names eventId twice. The edit is
    // made on the text because a parsed JSON object holds a key once. Here a repeated key is an
    // error, whereas the import payload keeps its last value.
    twice.insert(1, R"("eventId":"evt.b",)");
    const auto repeated = ContinuityEventEnvelope_deserialize_from_str(twice);
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().starts_with("duplicate field `eventId`")) << repeated.error();
}

TEST(EnvelopeMemberReaders, EachSubRecordReadsItsMembers) {
    const auto envelope = sample_envelope();
    const auto base = ContinuityEventEnvelope_to_json_value(envelope);
    struct Case {
        const char* name;
        // Edits the written form before it is read; expect, where given, makes the matching edit
        // to the struct the result is compared with.
        std::function<void(nlohmann::ordered_json&)> change;
        const char* error_start;  // empty: reads as the sample (or as `expect`)
        std::function<void(ContinuityEventEnvelope&)> expect = {};
    };
    // Numbers are not converted: 1.5 and the string "1" are refused as a counter, while -1 is
    // read, since the counter is signed. For data, null is a value and absence is an error. The
    // braces that replace the signature hold two plain strings, which nlohmann turns into an
    // array, so that row tests a short array form.
    const Case cases[] = {
        {"integrity without previousEventHash", [](auto& v) { v["integrity"].erase("previousEventHash"); }, ""},
        {"integrity without contentHash", [](auto& v) { v["integrity"].erase("contentHash"); },
         "missing field `contentHash`"},
        {"counter 1.5", [](auto& v) { v["hlc"]["counter"] = 1.5; }, "invalid type: floating point `1.5`"},
        {"counter \"1\"", [](auto& v) { v["hlc"]["counter"] = "1"; }, "invalid type: string \"1\""},
        {"counter -1", [](auto& v) { v["hlc"]["counter"] = -1; }, "",
         [](auto& e) { e.hlc.counter = -1; }},
        {"origin label dropped", [](auto& v) { v["origin"]["label"] = "x"; }, ""},
        {"data null", [](auto& v) { v["payload"]["data"] = nullptr; }, "",
         [](auto& e) { e.payload.data = nullptr; }},
        {"data absent", [](auto& v) { v["payload"].erase("data"); }, "missing field `data`"},
        {"signature of two elements", [](auto& v) { v["signature"] = {"Ed25519", "key.desk"}; },
         "invalid length 2, expected struct ContinuitySignatureMetadata with 3 elements"},
    };
    for (const auto& c : cases) {
        // Each row edits its own copy, so one change cannot leak into the next.
        auto value = base;
        c.change(value);
        const auto read = ContinuityEventEnvelope_deserialize_from_str(value.dump());
        if (*c.error_start) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.name << ": " << read.error();
            continue;
        }
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        auto expected = envelope;
        if (c.expect) c.expect(expected);
        EXPECT_EQ(*read, expected) << c.name;
    }

    auto text = ContinuityEventEnvelope_to_json_string(envelope).value();
    // Searching for the member name with its value finds the one in origin, although hlc holds the
    // same device under nodeId. The other value goes in front of it, which shows that repeated
    // keys are refused in inner records too.
    const auto device = text.find(R"("deviceId":"device.desk")");
    ASSERT_NE(device, std::string::npos);
    text.insert(device, R"("deviceId":"device.other",)");
    const auto repeated = ContinuityEventEnvelope_deserialize_from_str(text);
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().starts_with("duplicate field `deviceId`")) << repeated.error();
}

// The content hash leaves out both integrity and signature. The signing input leaves out the
// signature alone, so a signature also vouches for the content hash and for the link to the prior
// event.
TEST(ContinuityEnvelope, DigestsCoverWhatTheyShould) {
    const auto envelope = sample_envelope();
    const auto hash = compute_continuity_event_content_hash(envelope).value();
    const auto payload = build_continuity_event_signing_payload(envelope).value();

    // Each variant changes one member. A new signature value moves neither digest; a new previous
    // hash moves the signing input but not the content hash.
    auto other_signature = envelope;
    other_signature.signature.value = "other";
    auto linked = envelope;
    linked.integrity.previous_event_hash = std::string(64, 'b');
    EXPECT_EQ(compute_continuity_event_content_hash(other_signature).value(), hash);
    EXPECT_EQ(compute_continuity_event_content_hash(linked).value(), hash);
    EXPECT_EQ(build_continuity_event_signing_payload(other_signature).value(), payload);
    EXPECT_NE(build_continuity_event_signing_payload(linked).value(), payload);
    EXPECT_EQ(payload.find("signature"), std::string::npos);
    // contentHash directly follows the opening brace here, while the written form starts integrity
    // with hashAlgorithm: the signing input sorts its keys.
    EXPECT_NE(payload.find(R"("integrity":{"contentHash":)"), std::string::npos);

    // An integer and the same number read as a float are different content.
    auto as_float = envelope;
    // The JSON escapes give the same title as the sample, so 5.0 in place of 5 is the only
    // difference that can move the hash.
    as_float.payload.data = parse_json_strict(R"({"title":"Caf\u00e9 / plan\n","count":5.0,"tags":["a","b"]})").value();
    EXPECT_NE(compute_continuity_event_content_hash(as_float).value(), hash);

    EXPECT_EQ(make_continuity_conflict_id("event-id", "evt.a"), "conflict.event-id.c8cc80893c80ce9a7d21e61d");
}

// Python's own json and hashlib recompute the content hash of a float-free envelope.
TEST(ContinuityEnvelope, ContentHashMatchesAnIndependentWriter) {
    testing::TempFolder folder;
    const auto envelope_path = (folder.path() / "envelope.json").string();
    const auto script_path = (folder.path() / "check.py").string();
    auto envelope = sample_envelope();
    // The sample's filler has to be replaced by the real hash before writing. Storing it does not
    // alter the result, because the hash does not cover integrity.
    envelope.integrity.content_hash = compute_continuity_event_content_hash(envelope).value();
    // The stream is a temporary, closed at the end of the statement, so the whole file is on disk
    // before Python opens it. The same holds for the script below.
    std::ofstream(envelope_path, std::ios::binary) << ContinuityEventEnvelope_to_json_string(envelope).value();
    // The script spells out the hashed form: drop integrity and signature, sort the keys, write no
    // spaces and leave non-ASCII text unescaped as UTF-8. It exits with 0 only when its digest
    // equals the stored one.
    std::ofstream(script_path) << R"(import hashlib, json, sys
envelope = json.load(open(sys.argv[1], encoding='utf-8'))
expected = envelope['integrity']['contentHash']
del envelope['integrity'], envelope['signature']
text = json.dumps(envelope, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
sys.exit(0 if hashlib.sha256(text.encode('utf-8')).hexdigest() == expected else 1)
)";
    EXPECT_EQ(testing::run_program({"python3", script_path, envelope_path}), 0);
}

// A memory event signed by the memory store is the same envelope the ledger holds:
// same text, same content hash, same signing input.
TEST(ContinuityEnvelope, MemorySigningAndTheLedgerAgree) {
    const auto event = build_memory_continuity_event(testing::sample_memory_record(), "memory.upserted").value();
    // Sequence 2 comes with a previous hash, so this comparison covers a linked envelope, which
    // the sample with its null link does not.
    const MemoryContinuitySigningContext context{"account.42", "stream.memory.account.42.device.desk", 2,
                                                 "runtime.desk", "correlation.one", "causation.one",
                                                 std::string(64, 'c')};
    const auto prepared = prepare_memory_continuity_event(event, context).value();
    ed25519::PrivateKey seed{};
    // A fixed seed gives the same key on each run, and Ed25519 signatures are deterministic, so
    // the signed text does not vary by key.
    seed.fill(7);
    const auto signed_envelope = sign_memory_continuity_envelope(prepared, "key.desk", seed).value();
    const auto memory_text = MemoryContinuityEnvelope_write_json(signed_envelope);

    const auto ledger_envelope = ContinuityEventEnvelope_deserialize_from_str(memory_text).value();
    EXPECT_EQ(ContinuityEventEnvelope_to_json_string(ledger_envelope).value(), memory_text);
    EXPECT_EQ(compute_continuity_event_content_hash(ledger_envelope).value(), prepared.integrity.content_hash);
    EXPECT_EQ(ledger_envelope.integrity.content_hash, prepared.integrity.content_hash);
    EXPECT_EQ(build_continuity_event_signing_payload(ledger_envelope).value(), prepared.signing_input);
}

// The stored text and a request body read the integrity's array form alike: all
// three members, the previous hash as null when there is none.
TEST(ContinuityEnvelope, IntegrityArraysNeedTheirThreeElementsFromTextAndFromAValue) {
    struct Case {
        const char* json;
        const char* error;  // empty: read
    };
    // In array form the third element may be null but not left out, although the object form may
    // drop previousEventHash altogether.
    const Case cases[] = {
        {R"(["sha256","h",null])", ""},
        {R"(["sha256","h","p"])", ""},
        {R"(["sha256","h"])", "invalid length 2, expected struct ContinuityIntegrity with 3 elements"},
        {R"(["sha256"])", "invalid length 1, expected struct ContinuityIntegrity with 3 elements"},
    };
    for (const auto& c : cases) {
        JsonTextReader reader(c.json);
        const auto from_text = ContinuityIntegrity_deserialize(reader);
        const auto from_value = ContinuityIntegrity_deserialize_value(nlohmann::json::parse(c.json));
        if (!*c.error) {
            ASSERT_TRUE(from_text) << c.json << ": " << from_text.error();
            ASSERT_TRUE(from_value) << c.json << ": " << from_value.error();
            EXPECT_EQ(*from_text, *from_value) << c.json;
            continue;
        }
        ASSERT_FALSE(from_text) << c.json;
        ASSERT_FALSE(from_value) << c.json;
        // The text reader's error may go on after the expected words, so only its start is
        // compared; the value reader's error has to match in full.
        EXPECT_TRUE(from_text.error().starts_with(c.error)) << from_text.error();
        EXPECT_EQ(from_value.error(), c.error);
    }
}

}  // namespace
}  // namespace orvel
