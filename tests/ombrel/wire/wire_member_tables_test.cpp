// The member tables of the wire records read from parsed values: which keys name
// which member in which order, and what an absent, null, wrongly typed, repeated
// or unknown key does. The keys and the unknown-key policy are the readers' own
// tables; the member types, which belong to each record, are this test's.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_blob_manifest.h"
#include "core/continuity_envelope.h"
#include "core/json_text_reader.h"
#include "core/wire_member_keys.h"
#include "ombrel/identity/ombrel_device_identity.h"
#include "ombrel/pairing/consume_request.h"
#include "ombrel/pairing/consume_request_fixture.h"
#include "ombrel/sync/ombrel_sync_rows.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "ombrel/wire/sync_import_payload.h"

namespace orvel {
namespace wire_member_tables_test {

using nlohmann::json;

// A kind settles three things about a member: whether its key may be absent, whether it may be
// null, and what its type error says. `may_be_absent`, `takes_null` and `expected_text` answer
// these, so a new kind needs a decision in each of them. `wrong_value` must then still offer a
// value that the new kind refuses.
enum class Kind {
    text,            // required string
    optional_text,   // string or null, may be absent
    i64,             // required signed integer
    optional_i64,    // signed integer or null, may be absent
    u64,             // required unsigned integer
    defaulted_u64,   // unsigned integer, may be absent
    boolean,         // required true or false
    record,          // required nested record, never null
    list,            // required array
    any,             // required, any value (null included)
    optional_any,    // any value, may be absent
};

// The keys and record names are views, which is fine for the string literals used in the rows
// below. A view of a temporary string would dangle, since the table lives until the program ends.
struct Member {
    std::string_view key;
    Kind kind;
    std::string_view record = {};  // the nested record's name, for Kind::record
};

// Reads through one reader and gives the error, or "" when it read.
using Reader = std::string (*)(const json&);

// The rows are filled by position, so the order of these fields is part of how each row is
// written, and new fields belong at the end with a default. `array_may_omit` and `null_is_none`
// have one, and only the rows that differ name them.
struct MemberTable {
    std::string_view name;
    std::vector<Member> members;  // in member order
    bool refuse_unknown;
    Reader read;
    json sample;  // a well-formed object holding every member
    std::size_t array_may_omit = 0;  // trailing members the array form may leave out
    bool null_is_none = false;       // the enclosing record takes null as no record
};

// The deserializers return different result types. This drops the type and keeps the error, so one
// plain function pointer can stand for each of them. The wrappers below are named functions or
// lambdas without captures, since only those convert to a `Reader`.
template <class Read>
std::string error_of(Read read, const json& value) {
    auto result = read(value);
    return result ? std::string() : result.error();
}

// Also supplies the samples for the domain event, integrity and signature rows.
// `previousEventHash` is optional but has to be given here, because a sample must hold every
// member.
json envelope_sample() {
    return json::parse(R"({
      "eventId":"evt.one","streamId":"stream.alpha","streamSequence":1,
      "hlc":{"wallTime":"2026-01-02T03:04:05Z","counter":0,"nodeId":"device.phone.one"},
      "occurredAt":"2026-01-02T03:04:05Z","entityId":"entity.one","revision":1,"tombstone":false,
      "origin":{"accountRef":"account.42","product":"ombrel","deviceId":"device.phone.one","runtimeId":"runtime.one"},
      "correlationId":"corr.one","causationId":"cause.one",
      "payload":{"domain":"messages","eventType":"message.created","entityId":"entity.one","data":{"b":1}},
      "integrity":{"hashAlgorithm":"sha256","contentHash":"h","previousEventHash":"p"},
      "signature":{"algorithm":"Ed25519","keyId":"key-1","value":"sig"}})");
}

// The sizes fit together: 10 bytes in chunks of 4 make 4, 4 and 2, hence a `chunkCount` of 3. It
// serves both as a row's own sample and as the nested manifest of the message row.
json manifest_sample() {
    return json::parse(R"({"blobId":"blob.one","sha256":"aa","byteLength":10,"chunkSize":4,"chunkCount":3,
      "fileName":"a.txt","mediaType":"text/plain","encryption":{"scheme":"x"}})");
}

std::string read_proof(const json& v) { return error_of(OmbrelPairingProof_deserialize_value, v); }
std::string read_consume(const json& v) { return error_of(OmbrelConsumeRequest_deserialize_value, v); }
std::string read_device_identity(const json& v) { return error_of(OmbrelDeviceIdentity_deserialize_value, v); }
std::string read_envelope(const json& v) { return error_of(ContinuityEventEnvelope_deserialize_value, v); }
std::string read_integrity(const json& v) { return error_of(ContinuityIntegrity_deserialize_value, v); }
std::string read_signature(const json& v) { return error_of(ContinuitySignatureMetadata_deserialize_value, v); }
std::string read_batch(const json& v) { return error_of(ContinuityBlobBatch_deserialize_value, v); }
std::string read_manifest_message(const json& v) {
    return error_of(ContinuityHttpBlobManifestMessage_deserialize_value, v);
}
std::string read_manifest(const json& v) { return error_of(ContinuityHttpBlobManifest_deserialize_value, v); }
// The two legacy import records are read inside the payload.
std::string read_cursor_input(const json& v) {
    // The value becomes the only cursor of an otherwise empty payload. The payload reader passes
    // the error on without naming the place, so the texts compare as if the cursor had been read
    // alone.
    return error_of(OmbrelSyncImportPayload_deserialize, json{{"cursors", json::array({v})}});
}
std::string read_device_input(const json& v) {
    // As a payload member, a null device means that none was sent. That is why this row sets
    // `null_is_none` and null is no error for it.
    return error_of(OmbrelSyncImportPayload_deserialize, json{{"device", v}});
}
// The stored manifest is read from its text.
std::string read_stored_manifest(const json& v) {
    // dump writes the keys in byte order. A text reader that takes keys as they come therefore
    // meets two faults in the same order as the value readers do, and the checks on that order
    // hold for this record too.
    auto result = BlobManifest_deserialize(v.dump());
    return result ? std::string() : result.error();
}

const std::vector<MemberTable>& member_tables() {
    using enum Kind;
    // Built once, on the first call, and never changed. Iterators and member pointers taken from
    // it in the tests stay valid. The members of a row must stand in the order of the reader's key
    // table, because the array form is read by position.
    static const std::vector<MemberTable> tables = {
        {"OmbrelPairingProof",
         {{"algorithm", text}, {"keyId", text}, {"challengeId", text}, {"signature", text}},
         true, read_proof, test::kConsumeRequest["proof"]},
        {"OmbrelConsumeRequest",
         {{"protocolId", text}, {"version", i64}, {"messageType", text}, {"consumeId", text},
          {"accountRef", text}, {"setupCode", text}, {"requestedAt", text},
          {"device", record, "OmbrelDeviceIdentity"}, {"runtime", record, "OmbrelRuntimeIdentity"},
          {"requestedCapabilities", list}, {"peerCallbackUrl", optional_text},
          {"proof", record, "OmbrelPairingProof"}},
         true, read_consume, [] {
             // Works on a copy, so the shared fixture is left alone. The optional callback URL is
             // set to make sure that the sample holds all twelve members, which the size check in
             // the table test asks for.
             auto request = test::kConsumeRequest;
             request["peerCallbackUrl"] = "https://phone.example/cb";
             return request;
         }()},
        {"OmbrelDeviceIdentity",
         {{"deviceId", text}, {"product", text}, {"kind", text}, {"displayName", text}, {"platform", text},
          {"publicKey", record, "OmbrelPublicKey"}},
         true, read_device_identity, test::kConsumeRequest["device"]},
        {"ContinuityEventEnvelope",
         {{"eventId", text}, {"streamId", text}, {"streamSequence", i64},
          {"hlc", record, "ContinuityHlc"}, {"occurredAt", text}, {"entityId", text}, {"revision", i64},
          {"tombstone", boolean}, {"origin", record, "ContinuityOrigin"}, {"correlationId", text},
          {"causationId", text}, {"payload", record, "ContinuityDomainEvent"},
          {"integrity", record, "ContinuityIntegrity"}, {"signature", record, "ContinuitySignatureMetadata"}},
         false, read_envelope, envelope_sample()},
        {"ContinuityDomainEvent",
         {{"domain", text}, {"eventType", text}, {"entityId", text}, {"data", any}},
         false, [](const json& v) { return error_of(ContinuityDomainEvent_deserialize_value, v); },
         envelope_sample()["payload"]},
        {"ContinuityIntegrity",
         {{"hashAlgorithm", text}, {"contentHash", text}, {"previousEventHash", optional_text}},
         false, read_integrity, envelope_sample()["integrity"]},
        {"ContinuitySignatureMetadata",
         {{"algorithm", text}, {"keyId", text}, {"value", text}},
         false, read_signature, envelope_sample()["signature"]},
        {"OmbrelSyncCursorInput",
         {{"domainId", text}, {"cursor", optional_text}, {"itemCount", optional_i64}, {"metadata", optional_any}},
         false, read_cursor_input, json::parse(R"({"domainId":"agents","cursor":"c","itemCount":3,"metadata":{}})")},
        {"ContinuityBlobBatch",
         {{"manifests", list}, {"chunks", list}},
         false, read_batch, json::parse(R"({"manifests":[1,"x",{"a":null}],"chunks":[]})")},
        {"ContinuityHttpBlobManifestMessage",
         {{"protocolId", text}, {"version", i64}, {"messageType", text}, {"accountRef", text},
          {"deviceId", text}, {"manifest", record, "ContinuityHttpBlobManifest"}},
         true, read_manifest_message,
         json{{"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "blobManifest"},
              {"accountRef", "account.42"}, {"deviceId", "device.phone.one"}, {"manifest", manifest_sample()}}},
        {"ContinuityHttpBlobManifest",
         {{"blobId", text}, {"sha256", text}, {"byteLength", u64}, {"chunkSize", defaulted_u64},
          {"chunkCount", u64}, {"fileName", text}, {"mediaType", text}, {"encryption", optional_any}},
         true, read_manifest, manifest_sample(), 1},
        {"BlobManifest",
         {{"blobId", text}, {"sha256", text}, {"byteLength", u64}, {"chunkSize", u64}, {"chunkHashes", list},
          {"fileName", optional_text}, {"mediaType", optional_text}},
         false, read_stored_manifest,
         json::parse(R"({"blobId":"blob.one","sha256":"aa","byteLength":10,"chunkSize":4,
           "chunkHashes":["h1","h2","h3"],"fileName":"a.txt","mediaType":"text/plain"})")},
        {"OmbrelDeviceInput",
         {{"id", optional_text}, {"label", optional_text}, {"platform", optional_text},
          {"deviceFingerprintHash", optional_text}, {"status", optional_text}, {"metadata", optional_any}},
         false, read_device_input,
         json::parse(R"({"id":"d","label":"Phone","platform":"android","deviceFingerprintHash":"h",
           "status":"active","metadata":{"a":1}})"),
         0, true},
        // The rows of the sync state, read back from its value form.
        {"OmbrelSyncDomain",
         {{"id", text}, {"label", text}, {"direction", text}, {"status", text}, {"description", text}},
         false, [](const json& v) { return error_of(OmbrelSyncDomain_deserialize_value, v); },
         json::parse(R"({"id":"memory","label":"Memory","direction":"two_way","status":"pull_ready",
           "description":"d"})")},
        {"OmbrelDevice",
         {{"ownerAccountRef", text}, {"id", text}, {"label", text}, {"platform", text},
          {"deviceFingerprintHash", optional_text}, {"status", text}, {"pairedAt", optional_text},
          {"lastSeenAt", optional_text}, {"metadata", any}},
         false, [](const json& v) { return error_of(OmbrelDevice_deserialize_value_for_testing, v); },
         json::parse(R"({"ownerAccountRef":"account.42","id":"d","label":"Phone","platform":"android",
           "deviceFingerprintHash":"h","status":"paired","pairedAt":"t1","lastSeenAt":"t2","metadata":{"a":1}})")},
        {"OmbrelSyncCursor",
         {{"ownerAccountRef", text}, {"domainId", text}, {"cursor", optional_text}, {"itemCount", i64},
          {"metadata", any}, {"updatedAt", text}},
         false, [](const json& v) { return error_of(OmbrelSyncCursor_deserialize_value_for_testing, v); },
         json::parse(R"({"ownerAccountRef":"account.42","domainId":"agents","cursor":"c","itemCount":3,
           "metadata":{},"updatedAt":"t"})")},
        {"OmbrelImportedAgent",
         {{"id", text}, {"slug", text}, {"name", text}, {"runtime", text}, {"role", text}, {"profile", any},
          {"contextMd", text}, {"personalityMd", text}, {"runtimeState", any}, {"receipts", list},
          {"sourceDeviceId", optional_text}, {"updatedAt", text}},
         false, [](const json& v) { return error_of(OmbrelImportedAgent_deserialize_value_for_testing, v); },
         json::parse(R"({"id":"a","slug":"s","name":"Ann","runtime":"r","role":"helper","profile":{"k":1},
           "contextMd":"c","personalityMd":"p","runtimeState":{},"receipts":["r.1",2],"sourceDeviceId":"d",
           "updatedAt":"t"})")},
        {"OmbrelOrvelNodeEvent",
         {{"id", text}, {"occurredAt", text}, {"eventType", text}, {"title", text}, {"bodyMd", text},
          {"metadata", any}},
         false, [](const json& v) { return error_of(OmbrelOrvelNodeEvent_deserialize_value_for_testing, v); },
         json::parse(R"({"id":"v","occurredAt":"t","eventType":"note","title":"T","bodyMd":"b","metadata":{}})")},
        {"OmbrelOrvelNodeNode",
         {{"id", text}, {"label", text}, {"kind", text}, {"metadata", any}, {"updatedAt", text}},
         false, [](const json& v) { return error_of(OmbrelOrvelNodeNode_deserialize_value_for_testing, v); },
         json::parse(R"({"id":"n","label":"a","kind":"person","metadata":{"k":1},"updatedAt":"t"})")},
        {"OmbrelOrvelNodeEdge",
         {{"id", text}, {"sourceId", text}, {"targetId", text}, {"relation", text}, {"metadata", any},
          {"updatedAt", text}},
         false, [](const json& v) { return error_of(OmbrelOrvelNodeEdge_deserialize_value_for_testing, v); },
         json::parse(R"({"id":"e","sourceId":"a","targetId":"b","relation":"links","metadata":{},"updatedAt":"t"})")},
        {"OmbrelOrvelNodeMemory",
         {{"summaryMd", text}, {"detailed", any}, {"events", list}, {"nodes", list}, {"edges", list},
          {"updatedAt", text}},
         false, [](const json& v) { return error_of(OmbrelOrvelNodeMemory_deserialize_value_for_testing, v); },
         json::parse(R"({"summaryMd":"s","detailed":{"b":1},
           "events":[{"id":"v","occurredAt":"t","eventType":"note","title":"T","bodyMd":"b","metadata":{}}],
           "nodes":[{"id":"n","label":"a","kind":"person","metadata":{},"updatedAt":"t"}],
           "edges":[],"updatedAt":"t"})")},
        {"OmbrelExportReceipt",
         {{"id", text}, {"exportRoot", text}, {"fileCount", i64}, {"agentCount", i64}, {"memoryEventCount", i64},
          {"redactionPolicy", text}, {"manifest", any}, {"createdAt", text}},
         false, [](const json& v) { return error_of(OmbrelExportReceipt_deserialize_value_for_testing, v); },
         json::parse(R"({"id":"x","exportRoot":"/r","fileCount":3,"agentCount":1,"memoryEventCount":-2,
           "redactionPolicy":"strict","manifest":{"files":[]},"createdAt":"t"})")},
    };
    return tables;
}

// `any` is not among these: its value is free, but its key is required. `defaulted_u64` is, since
// the reader supplies a value when the key is absent.
bool may_be_absent(Kind kind) {
    return kind == Kind::optional_text || kind == Kind::optional_i64 || kind == Kind::defaulted_u64 ||
           kind == Kind::optional_any;
}

// Not the same set as the one above. `any` takes null but must be present, and `defaulted_u64` may
// be absent but refuses null, so absence and null have to be tested separately.
bool takes_null(Kind kind) {
    return kind == Kind::optional_text || kind == Kind::optional_i64 || kind == Kind::any ||
           kind == Kind::optional_any;
}

// What a reader expects of a member, as its type errors name it.
std::string expected_text(const Member& member) {
    // There is no default branch, so a compiler that checks enum switches can warn when a kind is
    // added and not handled.
    switch (member.kind) {
        case Kind::text:
        case Kind::optional_text: return "a string";
        case Kind::i64:
        case Kind::optional_i64: return "i64";
        case Kind::u64:
        case Kind::defaulted_u64: return "u64";
        case Kind::boolean: return "a boolean";
        // Uses the nested record's name, so a member of this kind has to give one in its row.
        case Kind::record: return "struct " + std::string(member.record);
        case Kind::list: return "a sequence";
        case Kind::any:
        // These kinds have no type error. The callers skip them or know that null is accepted, so
        // the empty text does not reach a comparison.
        case Kind::optional_any: return "";
    }
    return "";
}

// A value of a type the member refuses, and the start of the refusal.
std::pair<json, std::string> wrong_value(const Member& member) {
    // `true` is the wrong value for every other typed kind but a valid boolean, so this kind gets
    // a string instead.
    if (member.kind == Kind::boolean) return {"yes", "invalid type: string \"yes\", expected a boolean"};
    return {true, "invalid type: boolean `true`, expected " + expected_text(member)};
}

// The keys are listed in member order, not sorted. For `nonce` in a pairing proof this gives:
// unknown field `nonce`, expected one of `algorithm`, `keyId`, `challengeId`, `signature`.
std::string unknown_field_text(const MemberTable& table, std::string_view key) {
    std::string text = "unknown field `" + std::string(key) + "`, expected one of ";
    for (std::size_t i = 0; i < table.members.size(); ++i)
        text += (i ? ", `" : "`") + std::string(table.members[i].key) + "`";
    return text;
}

// "" expects a read; otherwise the error must start with `expected` (text
// readers add their position after it).
void expect_outcome(const MemberTable& table, const std::string& what, const json& value, const std::string& expected) {
    const auto error = table.read(value);
    // An empty expectation needs its own branch, because every string starts with the empty one
    // and a refusal would pass as a read.
    if (expected.empty())
        EXPECT_EQ(error, "") << table.name << ": " << what;
    else
        EXPECT_TRUE(error.starts_with(expected)) << table.name << ": " << what << ": got \"" << error
                                                 << "\", expected \"" << expected << "\"";
}

// Every key table of core/wire_member_keys.h.
std::span<const WireMemberKeys> wire_member_key_tables() {
    // Static, so the returned span does not outlive its array. The list is kept by hand: a new key
    // table is checked only once it is named here, and it then needs a row in `member_tables` as
    // well.
    static constexpr std::array tables{
        kOmbrelPairingProofKeys,         kOmbrelConsumeRequestKeys,
        kOmbrelDeviceIdentityKeys,       kContinuityEventEnvelopeKeys,
        kContinuityDomainEventKeys,      kContinuityIntegrityKeys,
        kContinuitySignatureMetadataKeys, kOmbrelSyncCursorInputKeys,
        kContinuityBlobBatchKeys,        kContinuityHttpBlobManifestMessageKeys,
        kContinuityHttpBlobManifestKeys, kOmbrelDeviceInputKeys,
        kOmbrelSyncDomainKeys,           kOmbrelDeviceKeys,
        kOmbrelSyncCursorKeys,           kOmbrelImportedAgentKeys,
        kOmbrelOrvelNodeEventKeys,       kOmbrelOrvelNodeNodeKeys,
        kOmbrelOrvelNodeEdgeKeys,        kOmbrelOrvelNodeMemoryKeys,
        kOmbrelExportReceiptKeys};
    return tables;
}

// Every shared key table has its row here, with the same keys, order and policy.
TEST(WireMemberTables, TheReadersKeyTablesAreTheOnesTested) {
    for (const auto& shared : wire_member_key_tables()) {
        // The search goes from the shared tables to the rows and not back. `BlobManifest` has a
        // row but is not in the shared list, so its keys are checked by the reading tests alone.
        const auto row = std::ranges::find(member_tables(), shared.record, &MemberTable::name);
        // Has to stop the test, since the row is dereferenced just below.
        ASSERT_NE(row, member_tables().end()) << shared.record;
        std::vector<std::string_view> keys;
        for (const auto& member : row->members) keys.push_back(member.key);
        // Compares element by element, so the same keys in another order fail. The order matters
        // because it fixes the array form and the list in the unknown-key error.
        EXPECT_TRUE(std::ranges::equal(keys, shared.keys)) << shared.record;
        EXPECT_EQ(row->refuse_unknown, shared.refuse_unknown) << shared.record;
    }
    // A reader whose fields leave the table is refused before the value is read.
    std::string key;
    // Just one of the proof's four members is offered. The object is empty, so a reader that
    // looked at the value first would report a missing field instead of the mismatch with its
    // table.
    std::array fields{value_text_field("algorithm", key)};
    EXPECT_EQ(read_wire_value_record(json::object(), kOmbrelPairingProofKeys, fields).error(),
              "struct OmbrelPairingProof is read with members its key table does not list");
}

TEST(WireMemberTables, EveryRecordFollowsItsTable) {
    for (const auto& table : member_tables()) {
        const auto& sample = table.sample;
        // A sample that lacks a member would make the checks below meaningless, and reading an
        // absent key of a const json is undefined. The test stops here before either can happen.
        ASSERT_EQ(sample.size(), table.members.size()) << table.name;
        // The unchanged sample has to read first; otherwise the errors below could come from the
        // sample and not from the one change made to it.
        expect_outcome(table, "sample", sample, "");
        expect_outcome(table, "a string", "x", "invalid type: string \"x\", expected struct " + std::string(table.name));
        // Null is refused like any other wrong type, except where the enclosing record takes it to
        // mean that there is no record.
        expect_outcome(table, "null", nullptr,
                       table.null_is_none ? "" : "invalid type: null, expected struct " + std::string(table.name));

        // Each check changes a single member of a fresh copy, so the expected error can only be
        // about that member.
        for (const auto& member : table.members) {
            const std::string key(member.key);
            auto absent = sample;
            absent.erase(key);
            // In the object form an optional member may simply be left out; a required one is
            // reported by its key.
            expect_outcome(table, "absent " + key, absent, may_be_absent(member.kind) ? "" : "missing field `" + key + "`");
            auto nulled = sample;
            nulled[key] = nullptr;
            // Null is a type error for the required kinds, `any` aside, and also for the defaulted
            // integer, whose default applies to an absent key only.
            expect_outcome(table, "null " + key, nulled,
                           takes_null(member.kind) ? "" : "invalid type: null, expected " + expected_text(member));
            // A member that accepts any value has no wrong type to try.
            if (member.kind != Kind::any && member.kind != Kind::optional_any) {
                auto [value, error] = wrong_value(member);
                auto wrong = sample;
                wrong[key] = value;
                expect_outcome(table, "wrong type " + key, wrong, error);
            }
        }

        // Unknown keys: skipped, or refused with the whole key list in member order.
        auto unknown = sample;
        // The value is nested so that a reader which skips the key must step over all of it and
        // not just one token. No row has a member called `nonce`.
        unknown["nonce"] = json::array({json::object({{"deep", json::array({1, nullptr})}})});
        expect_outcome(table, "unknown key", unknown, table.refuse_unknown ? unknown_field_text(table, "nonce") : "");

        // Members are visited in byte order of their keys: of two faults, the one
        // whose key sorts first is reported; an upper-case unknown key sorts
        // before every member.
        std::vector<const Member*> typed;
        for (const auto& member : table.members)
            if (member.kind != Kind::any && member.kind != Kind::optional_any) typed.push_back(&member);
        // For the envelope the first key is now `causationId` and the last `tombstone`, although
        // `tombstone` comes earlier in member order. The string error of `causationId` is
        // therefore expected; a reader that went by member order would complain about the boolean.
        std::ranges::sort(typed, {}, &Member::key);
        // Two faults need two typed members; a row with fewer skips this part.
        if (typed.size() >= 2) {
            auto two = sample;
            two[std::string(typed.front()->key)] = wrong_value(*typed.front()).first;
            two[std::string(typed.back()->key)] = wrong_value(*typed.back()).first;
            expect_outcome(table, "two faults", two, wrong_value(*typed.front()).second);
            auto shadowed = two;
            // Capital Z sorts before the small letters that start the members' keys. A strict
            // reader thus names `Zcolor` before it reaches the faults, and a lenient one skips it
            // and still reports the first fault.
            shadowed["Zcolor"] = 1;
            expect_outcome(table, "unknown and faulty", shadowed,
                           table.refuse_unknown ? unknown_field_text(table, "Zcolor") : wrong_value(*typed.front()).second);
        }

        // The array form lists the members in table order; a shorter one fails
        // with the record's length text, a longer one with the surplus.
        json array = json::array();
        // Built by walking the row's members, not the sample, whose own order is sorted.
        for (const auto& member : table.members) array.push_back(sample[std::string(member.key)]);
        expect_outcome(table, "array form", array, "");
        auto shorter = array;
        // Each element dropped here must still leave a readable array.
        // `ContinuityHttpBlobManifest` has eight members and may omit one, so seven elements are
        // accepted. The optional members of other rows get no such allowance: left out of an
        // object they are fine, but in an array they need their place.
        for (std::size_t i = 0; i < table.array_may_omit; ++i) {
            shorter.erase(shorter.size() - 1);
            expect_outcome(table, "array without a defaulted member", shorter, "");
        }
        // One element fewer than the shortest accepted array. For the same manifest six are left,
        // and the error says `invalid length 6` and `with 8 elements`: the number found, then the
        // full count and not the smallest accepted one.
        shorter.erase(shorter.size() - 1);
        expect_outcome(table, "short array", shorter,
                       "invalid length " + std::to_string(shorter.size()) + ", expected struct " +
                           std::string(table.name) + " with " + std::to_string(table.members.size()) + " elements");
        auto longer = array;
        // The surplus element is a plain 0 behind a complete record, so nothing but the length can
        // be wrong.
        longer.push_back(0);
        // The stored manifest is read from text, where the surplus shows up as characters left
        // over and no array length is given.
        expect_outcome(table, "long array", longer,
                       table.name == "BlobManifest"
                           ? std::string("trailing characters")
                           : "invalid length " + std::to_string(longer.size()) + ", expected fewer elements in array");
    }
}

// A key given twice: the text readers refuse it before its second value is read,
// equal values included; a request body parsed into a value keeps the last.
TEST(WireMemberTables, RepeatedKeys) {
    const auto text = envelope_sample().dump();
    // `substr(1)` drops the sample's opening brace, and the new prefix brings its own together
    // with an extra `eventId`. Both values are `evt.one`, so it is the repetition that is refused
    // and not a conflict between them.
    const auto twice = R"({"eventId":"evt.one",)" + text.substr(1);
    const auto from_text = ContinuityEventEnvelope_deserialize_from_str(twice);
    ASSERT_FALSE(from_text);
    EXPECT_TRUE(from_text.error().starts_with("duplicate field `eventId` at line 1")) << from_text.error();

    // The first `eventId` is a number, which the reader would refuse. The read succeeds only
    // because parsing into a value has already replaced it with the later text.
    const auto body = read_json_document(R"({"eventId":42,)" + text.substr(1));
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(read_envelope(*body), "");

    // Both values are null, which reads as no value. The reader has to remember that it saw the
    // key and cannot tell from the member still being empty.
    JsonTextReader integrity(R"({"previousEventHash":null,"hashAlgorithm":"sha256","previousEventHash":null})");
    const auto read = ContinuityIntegrity_deserialize(integrity);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("duplicate field `previousEventHash`")) << read.error();

    // Everything else in this text is well formed and the two optional names may be absent, so the
    // second `blobId` is the only reason to refuse it.
    const auto stored = BlobManifest_deserialize(
        R"({"blobId":"b","blobId":"b","sha256":"s","byteLength":1,"chunkSize":1,"chunkHashes":[]})");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("duplicate field `blobId`")) << stored.error();

    // Both limits would be valid alone, so the result shows which one counts: the later, 7.
    const auto pull = read_json_document(R"({"protocolId":"p","version":1,"messageType":"pull","accountRef":"a",
      "requestId":"r","requestingDeviceId":"d","cursors":[],"limit":5,"limit":7})");
    ASSERT_TRUE(pull) << pull.error();
    EXPECT_EQ(ContinuityPullRequest_deserialize_value(*pull)->limit, 7);
    // The valid algorithm comes at the very end, after the other members, so the later value wins
    // even when the two are not side by side.
    const auto proof = read_json_document(R"({"algorithm":1,"keyId":"k","challengeId":"c","signature":"s","algorithm":"Ed25519"})");
    EXPECT_EQ(read_proof(*proof), "");
}

}  // namespace wire_member_tables_test
}  // namespace orvel
