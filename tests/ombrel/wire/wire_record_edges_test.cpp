// Array lengths, integer widths and nesting depth of the wire records, the push
// body read from its text, the stored blob manifest, and acknowledgement equality.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "artifacts/artifact_blob_manifest.h"
#include "core/continuity_envelope.h"
#include "core/json_text_reader.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "ombrel/wire/sync_import_payload.h"

namespace orvel {
namespace wire_record_edges_test {

using nlohmann::json;

// DATA stands unquoted where the payload's data goes, so this text is not valid JSON until
// envelope_with_data fills it. The rest is one complete envelope, so a refusal in a test comes
// from the part that test changed. Keep DATA in capitals and in one place: the search is
// case-sensitive and takes the first match.
const std::string kEnvelope = R"({"eventId":"evt.one","streamId":"stream.alpha","streamSequence":1,)"
                              R"("hlc":{"wallTime":"2026-01-02T03:04:05Z","counter":0,"nodeId":"device.phone.one"},)"
                              R"("occurredAt":"2026-01-02T03:04:05Z","entityId":"entity.one","revision":1,)"
                              R"("tombstone":false,"origin":{"accountRef":"account.42","product":"ombrel",)"
                              R"("deviceId":"device.phone.one","runtimeId":"runtime.one"},"correlationId":"corr.one",)"
                              R"("causationId":"cause.one","payload":{"domain":"messages","eventType":"message.created",)"
                              R"("entityId":"entity.one","data":DATA},)"
                              R"("integrity":{"hashAlgorithm":"sha256","contentHash":"h"},)"
                              R"("signature":{"algorithm":"Ed25519","keyId":"key-1","value":"sig"}})";

// Splices data in as raw JSON text, with no quoting or escaping, so the caller passes a whole JSON
// value such as `{}`, `null` or `[[]]`. Working on text rather than on a parsed value lets a test
// hand the readers exactly the characters it wants.
std::string envelope_with_data(std::string_view data) {
    auto text = kEnvelope;
    // The 4 is the length of DATA. The replacement may be longer or shorter, and the string grows
    // or shrinks to fit.
    return text.replace(text.find("DATA"), 4, data);
}

// Two levels give `[[]]`, with the innermost array empty. The parentheses matter: braces would
// select the initializer-list constructor instead of the one that takes a count and a character.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Folds a result into one string so that tables can compare outcomes directly: "" stands for
// success, anything else is the reader's message.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

// The push's members by position: seven headers, baseCursor, events, blobs, a surplus.
json push_array(std::size_t length) {
    // All eleven members are built first and then cut from the end, so a shorter push loses its
    // last members first. Length 10 is the complete record, 9 drops blobs, 8 also drops events,
    // and 7 also drops baseCursor. A length above 11 still gives eleven.
    json array = json::array({"vaskerune.continuity.sync.v1", 1, "push", "account.42", "push.one", "device.phone.one",
                              "stream.alpha", nullptr, json::array({json::parse(envelope_with_data("{}"))}),
                              json{{"manifests", json::array()}, {"chunks", json::array()}}, 1});
    while (array.size() > length) array.erase(array.size() - 1);
    return array;
}

// Works like push_array with twelve members: seven headers, the accepted sequence 3, the event
// ids, the cursor, the gaps and a surplus 1. Length 11 is the complete record, 10 drops the gaps
// and 9 drops the cursor too. The gaps sit at index 10, which the equality test below relies on.
json ack_array(std::size_t length) {
    // The cursor is itself written by position, as five members. The explicit json::array calls
    // keep each list an array, since the library may turn a plain braced list of string-and-value
    // pairs into an object.
    json array = json::array({"vaskerune.continuity.sync.v1", 1, "ack", "account.42", "ack.one", "device.phone.one",
                              "stream.alpha", 3, json::array({"evt.three"}),
                              json::array({"stream.alpha", 3, nullptr, nullptr, ""}), json::array(), 1});
    while (array.size() > length) array.erase(array.size() - 1);
    return array;
}

TEST(WireRecordEdges, ArrayLengths) {
    struct Case {
        const char* name;
        std::string error;  // "" when it reads; text readers add a position after it
        std::string got;
    };
    // Each `got` is computed while the table is built, so every reader has run before the loop
    // starts. The number in a "too short" message is the index of the first required member that
    // is missing, not the array's size. With seven members, index 7 (baseCursor) is defaulted and
    // index 8 (events) fails, so the message says 8, just as it does for eight members. For
    // surplus members the two routes differ: a reader given a parsed value reports the full
    // length, while a text reader stops at the extra element with "trailing characters".
    const Case cases[] = {
        {"push of ten", "", error_of(ContinuityPush_deserialize_value_for_testing(push_array(10)))},
        {"push of nine", "", error_of(ContinuityPush_deserialize_value_for_testing(push_array(9)))},
        {"push of eight", "invalid length 8, expected struct ContinuityPush with 10 elements",
         error_of(ContinuityPush_deserialize_value_for_testing(push_array(8)))},
        // baseCursor takes its default, events does not.
        {"push of seven", "invalid length 8, expected struct ContinuityPush with 10 elements",
         error_of(ContinuityPush_deserialize_value_for_testing(push_array(7)))},
        {"push of eleven", "invalid length 11, expected fewer elements in array",
         error_of(ContinuityPush_deserialize_value_for_testing(push_array(11)))},
        {"push text of nine", "", error_of(ContinuityPush_deserialize_from_str(push_array(9).dump()))},
        {"push text of seven", "invalid length 8, expected struct ContinuityPush with 10 elements",
         error_of(ContinuityPush_deserialize_from_str(push_array(7).dump()))},
        {"push text of eleven", "trailing characters", error_of(ContinuityPush_deserialize_from_str(push_array(11).dump()))},
        {"ack of eleven", "", error_of(ContinuityAck_deserialize_value(ack_array(11)))},
        {"ack of ten", "", error_of(ContinuityAck_deserialize_value(ack_array(10)))},
        {"ack of nine", "invalid length 9, expected struct ContinuityAck with 11 elements",
         error_of(ContinuityAck_deserialize_value(ack_array(9)))},
        {"ack of twelve", "invalid length 12, expected fewer elements in array",
         error_of(ContinuityAck_deserialize_value(ack_array(12)))},
        {"ack text of ten", "", error_of(ContinuityAck_deserialize(ack_array(10).dump()))},
        {"ack text of nine", "invalid length 9, expected struct ContinuityAck with 11 elements",
         error_of(ContinuityAck_deserialize(ack_array(9).dump()))},
        {"ack text of twelve", "trailing characters", error_of(ContinuityAck_deserialize(ack_array(12).dump()))},
        {"cursor text of four", "invalid length 4, expected struct ContinuityCursor with 5 elements",
         error_of(ContinuityCursor_deserialize(R"(["s",1,null,null])"))},
        {"cursor text of five", "", error_of(ContinuityCursor_deserialize(R"(["s",1,null,null,""])"))},
        {"device input of five", "invalid length 5, expected struct OmbrelDeviceInput with 6 elements",
         error_of(OmbrelSyncImportPayload_deserialize(json{{"device", json::array({nullptr, nullptr, nullptr, nullptr, nullptr})}}))},
        {"device input of six nulls", "",
         error_of(OmbrelSyncImportPayload_deserialize(
             json{{"device", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})}}))},
        {"device input empty array", "invalid length 0, expected struct OmbrelDeviceInput with 6 elements",
         error_of(OmbrelSyncImportPayload_deserialize(json{{"device", json::array()}}))},
        {"stored manifest of six", "invalid length 6, expected struct BlobManifest with 7 elements",
         error_of(BlobManifest_deserialize(R"(["b","s",1,1,[],null])"))},
        {"stored manifest of seven", "", error_of(BlobManifest_deserialize(R"(["b","s",1,1,[],null,null])"))},
    };
    // The empty case needs its own branch because every string starts with "", so a prefix test
    // alone would let any error pass where success is expected.
    for (const auto& c : cases)
        EXPECT_TRUE(c.error.empty() ? c.got.empty() : c.got.starts_with(c.error))
            << c.name << ": got \"" << c.got << "\"";
}

// Runs each text through two routes, straight from text and through a parsed document, and expects
// the same outcome and message prefix from both. The numbers sit on the edges of a signed 64-bit
// integer: 9223372036854775808 is one above the maximum and is refused, while its negative is
// exactly the minimum and reads. A sequence of -1 reads as well, so the reader sets no lower bound
// of its own. `1e0` is reported as `1.0` because the message prints the parsed number, not the
// source text.
TEST(WireRecordEdges, SignedIntegersAndNesting) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // before the position; "" when it reads
    };
    // Takes the number as text so that forms like `1e0` or an integer beyond 64 signed bits reach
    // the reader exactly as written.
    const auto sequence = [](std::string_view value) {
        auto text = envelope_with_data("null");
        // The key is part of the search text because a bare `:1` also occurs elsewhere, for
        // instance in the revision member.
        const std::string from = R"("streamSequence":1)";
        return text.replace(text.find(from), from.size(), std::string(R"("streamSequence":)") + std::string(value));
    };
    // The envelope is level 1 and payload level 2, so data's arrays start at level 3.
    const Case cases[] = {
        {"1.0", sequence("1.0"), "invalid type: floating point `1.0`, expected i64"},
        {"1e0", sequence("1e0"), "invalid type: floating point `1.0`, expected i64"},
        {"2^63", sequence("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
        {"-1", sequence("-1"), ""},
        {"-2^63", sequence("-9223372036854775808"), ""},
        {"127 levels", envelope_with_data(nested_arrays(125)), ""},
        {"128 levels", envelope_with_data(nested_arrays(126)), "recursion limit exceeded"},
    };
    // The nesting cases add up as follows: 125 arrays inside the two outer levels make 127, which
    // reads, and 126 make 128, which is refused.
    for (const auto& c : cases) {
        const auto from_text = ContinuityEventEnvelope_deserialize_from_str(c.text);
        // The message is looked at after `!from_text` has held, since a result that holds a value
        // has no error to read.
        EXPECT_TRUE(c.error.empty() ? bool(from_text) : !from_text && from_text.error().starts_with(c.error))
            << c.name << ": " << error_of(from_text);
        // A request body is parsed with the same cap before its record is read.
        const auto body = read_json_document(c.text);
        // If parsing already fails, its error is carried over into the record's result type. The
        // check below can then treat a refusal by the parser and one by the record reader alike.
        const auto from_value = body ? ContinuityEventEnvelope_deserialize_value(*body)
                                     : Result<ContinuityEventEnvelope>(std::unexpected(body.error()));
        EXPECT_TRUE(c.error.empty() ? bool(from_value) : !from_value && from_value.error().starts_with(c.error))
            << c.name << " (value): " << error_of(from_value);
    }
    // Here the arrays are the whole document, with no envelope around them, so the full 127 levels
    // are available and the 128th is refused.
    EXPECT_TRUE(read_json_document(nested_arrays(127)));
    EXPECT_TRUE(read_json_document(nested_arrays(128)).error().starts_with("recursion limit exceeded"));
    EXPECT_TRUE(read_json_document("{} x").error().starts_with("trailing characters"));
}

TEST(WireRecordEdges, PushTextTakesItsDefaults) {
    // The closing brace is left off so that each case can append further members, or just close
    // the object. The events array holds one complete envelope.
    const std::string head = R"({"protocolId":"vaskerune.continuity.sync.v1","version":1,"messageType":"push",)"
                             R"("accountRef":"account.42","requestId":"push.one","sourceDeviceId":"device.phone.one",)"
                             R"("streamId":"stream.alpha","events":[)" +
                             envelope_with_data("{}") + "]";
    const auto bare = ContinuityPush_deserialize_from_str(head + "}");
    ASSERT_TRUE(bare) << bare.error();
    // Both baseCursor and blobs are missing from this text. The cursor comes back absent, and
    // blobs as a batch with two empty lists.
    EXPECT_FALSE(bare->base_cursor);
    EXPECT_TRUE(bare->blobs.manifests.empty() && bare->blobs.chunks.empty());
    // The default for blobs applies to a missing key, not to an explicit null, which is refused as
    // the wrong type.
    const auto null_blobs = ContinuityPush_deserialize_from_str(head + R"(,"blobs":null})");
    EXPECT_TRUE(!null_blobs && null_blobs.error().starts_with("invalid type: null, expected struct ContinuityBlobBatch"))
        << error_of(null_blobs);
    // The first baseCursor is null, so this shows that a repeat is detected by the key having been
    // seen, not by a value having been stored.
    const auto cursor_twice = ContinuityPush_deserialize_from_str(
        head + R"(,"baseCursor":null,"baseCursor":{"streamId":"stream.alpha","lastSequence":1,"opaque":""}})");
    EXPECT_TRUE(!cursor_twice && cursor_twice.error().starts_with("duplicate field `baseCursor`"))
        << error_of(cursor_twice);
    // Whitespace after the closing brace is accepted, including carriage return and tab; a second
    // JSON value, as in the next check, is not.
    EXPECT_TRUE(ContinuityPush_deserialize_from_str(head + "}\r\n \t"));
    EXPECT_TRUE(ContinuityPush_deserialize_from_str(head + "} {}").error().starts_with("trailing characters"));
    // An empty object lacks many required members, and the message names the first of them.
    EXPECT_TRUE(ContinuityPush_deserialize_from_str("{}").error().starts_with("missing field `protocolId`"));
}

TEST(WireRecordEdges, StoredBlobManifest) {
    // The text puts several tolerances into one read: whitespace on both sides, an unknown member
    // with a nested value that is skipped, missing fileName and mediaType, and an empty string
    // kept as a chunk hash.
    const auto bare = BlobManifest_deserialize(
        "  {\"note\":{\"a\":[1]},\"blobId\":\"b\",\"sha256\":\"s\",\"byteLength\":3,\"chunkSize\":2,"
        "\"chunkHashes\":[\"h1\",\"\"]} \n");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->file_name || bare->media_type);
    // The writer puts members in a fixed order, drops the unknown `note`, and writes absent
    // optional members as null instead of leaving them out. The round trip below therefore also
    // proves that null reads back as absent.
    EXPECT_EQ(BlobManifest_write_json(*bare),
              R"({"blobId":"b","sha256":"s","byteLength":3,"chunkSize":2,"chunkHashes":["h1",""],"fileName":null,"mediaType":null})");
    EXPECT_EQ(*BlobManifest_deserialize(BlobManifest_write_json(*bare)), *bare);
    struct Case {
        const char* name;
        std::string text, error;
    };
    // byteLength is unsigned, so -1 is refused here although a stream sequence of -1 reads.
    // 18446744073709551615 is the largest 64-bit unsigned value. That case has an empty
    // chunkHashes list and still reads, so the reader does not compare the number of hashes with
    // the sizes.
    const Case cases[] = {
        {"byteLength -1", R"({"blobId":"b","sha256":"s","byteLength":-1,"chunkSize":2,"chunkHashes":[]})",
         "invalid value: integer `-1`, expected u64"},
        {"byteLength 1.0", R"({"blobId":"b","sha256":"s","byteLength":1.0,"chunkSize":2,"chunkHashes":[]})",
         "invalid type: floating point `1.0`, expected u64"},
        {"byteLength 2^64-1", R"({"blobId":"b","sha256":"s","byteLength":18446744073709551615,"chunkSize":2,"chunkHashes":[]})",
         ""},
        {"second value", R"({"blobId":"b","sha256":"s","byteLength":1,"chunkSize":2,"chunkHashes":[]} {})",
         "trailing characters"},
        {"no chunkHashes", R"({"blobId":"b","sha256":"s","byteLength":1,"chunkSize":2})", "missing field `chunkHashes`"},
    };
    for (const auto& c : cases) {
        const auto read = BlobManifest_deserialize(c.text);
        EXPECT_TRUE(c.error.empty() ? bool(read) : !read && read.error().starts_with(c.error))
            << c.name << ": " << error_of(read);
    }
}

// A saved acknowledgement reads back without its gaps' account reference; a
// resend that carries one is the same acknowledgement.
TEST(WireRecordEdges, AcknowledgementEqualityKeepsToTheWrittenGapMembers) {
    // Length 11 removes just the surplus member, leaving the empty gaps list at index 10 to be
    // filled in.
    auto value = ack_array(11);
    // The outer array is the list of gaps and the inner one is a single gap by position, with the
    // account reference first.
    value[10] = json::array({json::array({"account.42", "stream.alpha", 7, 9, 7, 8})});
    const auto sent = ContinuityAck_deserialize_value(value);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->gaps.at(0).account_ref, "account.42");
    // Writing leaves the gap's account reference out, so the copy read back holds "" where the
    // sent one holds `account.42`. The two still have to compare equal.
    const auto body = read_json_document(ContinuityAck_write_json(*sent));
    const auto saved = ContinuityAck_deserialize_value(*body);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->gaps.at(0).account_ref, "");
    EXPECT_EQ(*saved, *sent);
    // Every variation starts from a fresh copy of `sent`, so exactly one member differs each time
    // and an inequality can be traced to it. Together they cover a gap member, a cursor member and
    // the event id list.
    auto other = *sent;
    other.gaps[0].missing_through = 9;
    EXPECT_NE(other, *sent);
    other = *sent;
    other.cursor.opaque = "x";
    EXPECT_NE(other, *sent);
    other = *sent;
    other.event_ids.push_back("evt.four");
    EXPECT_NE(other, *sent);
}

// The bootstrap row's transports are read back with the one text reader and the
// keys written for them.
TEST(WireRecordEdges, StoredTransports) {
    // The second entry has a negative priority and no TLS, so the test covers a signed number and
    // both boolean values. The writer keeps the vector's order and does not sort by priority.
    const std::vector<OmbrelAdvertisedTransport> transports = {{"tailscale", 20, "https://b", true},
                                                               {"lan", -1, "https://a", false}};
    const auto text = write_advertised_transports_json(transports);
    EXPECT_EQ(text, R"([{"kind":"tailscale","priority":20,"baseUrl":"https://b","tlsRequired":true},)"
                    R"({"kind":"lan","priority":-1,"baseUrl":"https://a","tlsRequired":false}])");
    // The added space and newline check that whitespace around the stored text is accepted.
    const auto read = read_advertised_transports_json(" " + text + "\n");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[1].priority, -1);
    EXPECT_EQ((*read)[0].base_url, "https://b");
    struct Case {
        const char* name;
        std::string text, error;
    };
    // Unlike the legacy payload below, a repeated key is refused here even when both values are
    // the same. The fractional case shows that 1.0 is not taken as the integer 1. The object case
    // fails on the outer type, before its incomplete members matter.
    const Case cases[] = {
        {"repeated key", R"([{"kind":"lan","kind":"lan","priority":1,"baseUrl":"u","tlsRequired":true}])",
         "duplicate field `kind`"},
        {"no tlsRequired", R"([{"kind":"lan","priority":1,"baseUrl":"u"}])", "missing field `tlsRequired`"},
        {"fractional priority", R"([{"kind":"lan","priority":1.0,"baseUrl":"u","tlsRequired":true}])",
         "invalid type: floating point `1.0`, expected i64"},
        {"an object", R"({"kind":"lan"})", "invalid type: map, expected a sequence"},
        {"trailing text", "[] []", "trailing characters"},
    };
    for (const auto& c : cases) {
        const auto refused = read_advertised_transports_json(c.text);
        EXPECT_TRUE(!refused && refused.error().starts_with(c.error)) << c.name << ": " << error_of(refused);
    }
}

// The legacy import's agent and device records, read from the parsed payload.
TEST(WireRecordEdges, LegacyAgentAndDeviceRecords) {
    // Wraps the list in a payload that has no other key, so every other part of the payload must
    // be optional for these reads to succeed.
    const auto agents = [](const char* text) {
        return OmbrelSyncImportPayload_deserialize(json{{"agents", json::parse(text)}});
    };
    // `name` alone is enough for an agent; the unknown `avatar` member is skipped along with its
    // nested object.
    const auto only_name = agents(R"([{"name":"Scout","avatar":{"x":1}}])");
    ASSERT_TRUE(only_name) << only_name.error();
    const auto& scout = only_name->agents->at(0);
    EXPECT_EQ(scout.name, "Scout");
    EXPECT_FALSE(scout.id || scout.slug || scout.runtime || scout.role || scout.profile || scout.context_md ||
                 scout.personality_md || scout.runtime_state || scout.receipts || scout.source_device_id);
    // profile is kept as whatever JSON it was, here a plain string rather than an object. A null
    // runtimeState counts as absent, not as a stored JSON null.
    const auto kept = agents(R"([{"name":"a","profile":"plain","runtimeState":null,"receipts":[]}])");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->agents->at(0).profile, json("plain"));
    EXPECT_FALSE(kept->agents->at(0).runtime_state);
    // An empty receipt list is not the same as none.
    EXPECT_EQ(kept->agents->at(0).receipts, std::vector<json>{});
    // This reader works on a parsed value, whose objects hold one entry per key. The repeat is
    // already gone by then and the later value stands, where the text readers report a duplicate
    // field.
    const auto slug_twice = read_json_document(R"({"agents":[{"name":"a","slug":"first","slug":"second"}]})");
    EXPECT_EQ(OmbrelSyncImportPayload_deserialize(*slug_twice)->agents->at(0).slug, "second");
    // One bad element fails the whole list, even though the two agents before it are complete.
    // Messages from parsed values carry no position, so they are compared whole here and not by
    // prefix.
    EXPECT_EQ(error_of(agents(R"([{"name":"a"},{"name":"b"},{"slug":"c"}])")), "missing field `name`");
    EXPECT_EQ(error_of(agents(R"([{"name":"a","receipts":{}}])")), "invalid type: map, expected a sequence");
    // An empty object gives a device that is present with every member absent. An empty array in
    // the same place is refused, because the form by position needs all six members.
    const auto device = OmbrelSyncImportPayload_deserialize(json{{"device", json::object()}});
    ASSERT_TRUE(device && device->device);
    EXPECT_FALSE(device->device->id || device->device->label || device->device->platform ||
                 device->device->device_fingerprint_hash || device->device->status || device->device->metadata);
    EXPECT_EQ(error_of(OmbrelSyncImportPayload_deserialize(json{{"device", {{"label", 5}}}})),
              "invalid type: integer `5`, expected a string");
}

TEST(WireRecordEdges, PullRequestShapes) {
    // Builds a request by name in which just cursors and limit vary. The reader accepts "p" as
    // protocolId, so it does not compare that text with the protocol's name.
    const auto pull = [](json cursors, json limit) {
        return ContinuityPullRequest_deserialize_value(json{{"protocolId", "p"}, {"version", 1}, {"messageType", "pull"},
                                                            {"accountRef", "a"}, {"requestId", "r"},
                                                            {"requestingDeviceId", "d"}, {"cursors", cursors},
                                                            {"limit", limit}});
    };
    // A limit of 5000 comes back unchanged: reading applies no cap. A limit of 2.5 is refused and
    // not rounded.
    EXPECT_EQ(pull(json::array(), 5000)->limit, 5000);
    EXPECT_EQ(error_of(pull(json::array(), 2.5)), "invalid type: floating point `2.5`, expected i64");
    // cursors has to be an array; neither an empty object nor null stands in for an empty list.
    EXPECT_EQ(error_of(pull(json::object(), 5)), "invalid type: map, expected a sequence");
    EXPECT_EQ(error_of(pull(nullptr, 5)), "invalid type: null, expected a sequence");
    // The request has eight members, so the trailing 1 is the ninth and the message gives the full
    // length.
    const auto nine = json::array({"p", 1, "pull", "a", "r", "d", json::array(), 5, 1});
    EXPECT_EQ(error_of(ContinuityPullRequest_deserialize_value(nine)), "invalid length 9, expected fewer elements in array");
}

// A saved acknowledgement and a served cursor read back from their stored texts.
TEST(WireRecordEdges, AcknowledgementAndCursorTexts) {
    // Left open like the push text above. gaps is missing, and the cases below append it or a
    // repeated key.
    const std::string ack = R"({"protocolId":"vaskerune.continuity.sync.v1","version":1,"messageType":"ack",)"
                            R"("accountRef":"account.42","ackId":"ack.one","deviceId":"device.phone.one",)"
                            R"("streamId":"stream.alpha","acceptedThroughSequence":3,"eventIds":[],)"
                            R"("cursor":{"streamId":"stream.alpha","lastSequence":3,"opaque":""})";
    const auto bare = ContinuityAck_deserialize(ack + "}");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->gaps.empty() && bare->event_ids.empty());
    // gaps was missing from the input but is written as an empty list, in last place. The next two
    // checks show that this form reads back equal, and that the text reader and the parsed-value
    // reader agree on the same input.
    EXPECT_TRUE(ContinuityAck_write_json(*bare).ends_with(R"("gaps":[]})"));
    EXPECT_EQ(*ContinuityAck_deserialize(ContinuityAck_write_json(*bare)), *bare);
    EXPECT_EQ(*bare, *ContinuityAck_deserialize_value(read_json_document(ack + "}").value()));
    struct Case {
        const char* name;
        std::string text, error;
    };
    // For "cursor null" a copy of the text has its cursor object cut out by position and length
    // and `null` put in its place. The search text includes the opening brace and lastSequence, so
    // it cannot match the acknowledgement's own streamId. Where both protocolId and cursor are
    // missing, the message names protocolId. A null gaps list is refused although a missing one
    // reads as empty.
    const Case cases[] = {
        {"gaps null", ack + R"(,"gaps":null})", "invalid type: null, expected a sequence"},
        {"a bad gap", ack + R"(,"gaps":[{"streamId":"s"}]})", "missing field `expectedSequence`"},
        {"cursor null", std::string(ack).replace(ack.find(R"({"streamId":"stream.alpha","lastSequence")"),
                                                 std::string(R"({"streamId":"stream.alpha","lastSequence":3,"opaque":""})").size(),
                                                 "null") + "}",
         "invalid type: null, expected struct ContinuityCursor"},
        {"ackId twice", ack + R"(,"ackId":"ack.one"})", "duplicate field `ackId`"},
        {"no protocolId and no cursor", R"({"version":1,"messageType":"ack"})", "missing field `protocolId`"},
        {"trailing text", ack + "} x", "trailing characters"},
    };
    for (const auto& c : cases) {
        const auto refused = ContinuityAck_deserialize(c.text);
        EXPECT_TRUE(!refused && refused.error().starts_with(c.error)) << c.name << ": " << error_of(refused);
    }

    // Keys may come in any order, and the unknown `x` is skipped. A lastSequence of -2 is kept as
    // it is, and the two members not given come back as absent.
    const auto cursor = ContinuityCursor_deserialize(R"( {"opaque":"","lastSequence":-2,"streamId":"s","x":[{}]} )");
    ASSERT_TRUE(cursor) << cursor.error();
    EXPECT_EQ(*cursor, (ContinuityCursor{"s", -2, std::nullopt, std::nullopt, ""}));
    // opaque must be written out even when it is empty: "" reads, a missing key does not.
    EXPECT_TRUE(ContinuityCursor_deserialize(R"({"streamId":"s","lastSequence":1})").error().starts_with("missing field `opaque`"));
    // lastEventId may be left out, but when it is present with a number the cursor is refused; the
    // value is not dropped or turned into text.
    EXPECT_TRUE(ContinuityCursor_deserialize(R"({"streamId":"s","lastSequence":1,"lastEventId":5,"opaque":""})")
                    .error()
                    .starts_with("invalid type: integer `5`, expected a string"));
    EXPECT_TRUE(ContinuityCursor_deserialize(R"({"streamId":"s","streamId":"s","lastSequence":1,"opaque":""})")
                    .error()
                    .starts_with("duplicate field `streamId`"));
}

}  // namespace wire_record_edges_test
}  // namespace orvel
