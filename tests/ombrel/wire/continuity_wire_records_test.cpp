/*
 * Checks how continuity sync records are read from JSON and written back, down to the exact error
 * texts. Builder functions return one valid value per record; a test changes a single member or
 * cuts a positional array, passes it through a reader and compares the error, with "" standing for
 * success. Tables of such cases cover the envelope with its nested records first, then the push,
 * pull, acknowledgement and blob manifest messages. Other tests compare the stored-text reader
 * with the value reader, and the name-ordered JSON value with the compact text that keeps the
 * records' own member order. Each builder makes a fresh value, so the tests do not depend on the
 * order they run in.
 */
#include "ombrel/wire/continuity_sync_messages.h"

#include <gtest/gtest.h>

#include "core/json_text_reader.h"
#include "ombrel/json_member_edits.h"
#include "ombrel/ledger/continuity_request_checks.h"

namespace orvel {
namespace wire_records_test {

using test::with;
using test::without;

using nlohmann::json;

const json kHlc = json::parse(R"({"wallTime":"2026-01-02T03:04:05Z","counter":1,"nodeId":"device.phone.one"})");
// lastEventId and lastHlc are left out on purpose: the same cursor is later read with both set to
// null, and the two must give equal records.
const json kCursor = json::parse(R"({"streamId":"stream.alpha","lastSequence":3,"opaque":"cursor_x"})");

// Holds all fourteen envelope members but no previousEventHash inside integrity, so that option
// starts out absent. Members of data are given as b then a, which lets later checks see them come
// back sorted. Cases expect specific errors from single edits, so a change that makes this value
// invalid breaks nearly all of them at once.
json envelope_value() {
    return json::parse(R"({
      "eventId":"evt.one","streamId":"stream.alpha","streamSequence":1,
      "hlc":{"wallTime":"2026-01-02T03:04:05Z","counter":0,"nodeId":"device.phone.one"},
      "occurredAt":"2026-01-02T03:04:05Z","entityId":"entity.one","revision":1,"tombstone":false,
      "origin":{"accountRef":"account.42","product":"ombrel","deviceId":"device.phone.one","runtimeId":"runtime.one"},
      "correlationId":"corr.one","causationId":"cause.one",
      "payload":{"domain":"messages","eventType":"message.created","entityId":"entity.one","data":{"b":1,"a":2}},
      "integrity":{"hashAlgorithm":"sha256","contentHash":"h"},
      "signature":{"algorithm":"Ed25519","keyId":"key-1","value":"sig"}})");
}

// The envelope's members by position, cut or padded to `length`.
json envelope_array(std::size_t length) {
    // The name list below is the record's positional order, not the sorted order of the JSON
    // object, and an array is read by that order. A length of 13 drops signature, 14 is the
    // complete record, and 15 adds the text "extra" at the end.
    const auto value = envelope_value();
    json array = json::array();
    for (const char* name : {"eventId", "streamId", "streamSequence", "hlc", "occurredAt", "entityId", "revision",
                             "tombstone", "origin", "correlationId", "causationId", "payload", "integrity",
                             "signature"})
        array.push_back(value[name]);
    while (array.size() > length) array.erase(array.size() - 1);
    while (array.size() < length) array.push_back("extra");
    return array;
}

// Reads through one reader and gives the error, or "" when it read.
template <class Read>
std::string error_of(Read read, const json& value) {
    // Each reader returns a result of a different record type; reducing it to the error text lets
    // one table compare them all. The record itself is thrown away, so tests that care about its
    // contents call the reader directly.
    auto result = read(value);
    return result ? std::string() : result.error();
}

// One row of a reader table. The reader is a plain function pointer, which is why each
// deserializer has a small read_ wrapper with this one signature.
struct ReaderCase {
    const char* name;
    std::string (*read)(const json&);
    json value;
    std::string error;  // "" when the value reads
};

// These wrappers exist to fit ReaderCase::read. A new record needs its own before it can appear in
// a table.
std::string read_envelope(const json& v) { return error_of(ContinuityEventEnvelope_deserialize_value, v); }
std::string read_hlc(const json& v) { return error_of(ContinuityHlc_deserialize_value, v); }
std::string read_origin(const json& v) { return error_of(ContinuityOrigin_deserialize_value, v); }
std::string read_payload(const json& v) { return error_of(ContinuityDomainEvent_deserialize_value, v); }
std::string read_integrity(const json& v) { return error_of(ContinuityIntegrity_deserialize_value, v); }
std::string read_signature(const json& v) { return error_of(ContinuitySignatureMetadata_deserialize_value, v); }
std::string read_cursor(const json& v) { return error_of(ContinuityCursor_deserialize_value, v); }
std::string read_gap(const json& v) { return error_of(ContinuityGap_deserialize_value, v); }

// Shape means member names, JSON types and the range of the C++ integer, not whether a value makes
// sense: stream sequences 0 and -3 both read. The meaning of a number has to be checked after the
// read.
TEST(ContinuityEnvelopeRecords, ValueReadersCheckShapeOnly) {
    // Leaves out accountRef, which may be absent from an object. The numbers agree with each
    // other: 7 was expected and 9 observed, so 7 to 8 are missing.
    const json gap = json::parse(
        R"({"streamId":"stream.alpha","expectedSequence":7,"observedSequence":9,"missingFrom":7,"missingThrough":8})");
    // In an array, a member is known by its place, so what an object may omit can still be
    // required. Integrity without previousEventHash reads as an object, but as ["sha256","h"] it
    // fails with length 2 of 3. A gap array of five without the account shifts each value by one:
    // "s" is taken as the account, then 7 stands where the stream id belongs and is refused as not
    // a string. 9223372036854775808 is one above the largest signed 64-bit integer, hence an
    // invalid value and not an invalid type.
    const ReaderCase cases[] = {
        {"envelope", read_envelope, envelope_value(), ""},
        {"extra member ignored", read_envelope, with(envelope_value(), "/note"_json_pointer, "x"), ""},
        {"no correlationId", read_envelope, without(envelope_value(), "/correlationId"_json_pointer),
         "missing field `correlationId`"},
        {"null correlationId", read_envelope, with(envelope_value(), "/correlationId"_json_pointer, nullptr),
         "invalid type: null, expected a string"},
        {"tombstone 0", read_envelope, with(envelope_value(), "/tombstone"_json_pointer, 0),
         "invalid type: integer `0`, expected a boolean"},
        {"tombstone \"false\"", read_envelope, with(envelope_value(), "/tombstone"_json_pointer, "false"),
         "invalid type: string \"false\", expected a boolean"},
        {"tombstone null", read_envelope, with(envelope_value(), "/tombstone"_json_pointer, nullptr),
         "invalid type: null, expected a boolean"},
        {"streamSequence 1.0", read_envelope, with(envelope_value(), "/streamSequence"_json_pointer, 1.0),
         "invalid type: floating point `1.0`, expected i64"},
        {"streamSequence -3", read_envelope, with(envelope_value(), "/streamSequence"_json_pointer, -3), ""},
        {"streamSequence 0", read_envelope, with(envelope_value(), "/streamSequence"_json_pointer, 0), ""},
        {"streamSequence 2^63", read_envelope,
         with(envelope_value(), "/streamSequence"_json_pointer, 9223372036854775808ULL),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"data null", read_envelope, with(envelope_value(), "/payload/data"_json_pointer, nullptr), ""},
        {"no data", read_envelope, without(envelope_value(), "/payload/data"_json_pointer), "missing field `data`"},
        {"nested fault ends the read", read_envelope, with(envelope_value(), "/hlc/counter"_json_pointer, "1"),
         "invalid type: string \"1\", expected i64"},
        // Members are met in name order: causationId sorts before tombstone.
        {"two faults", read_envelope,
         with(with(envelope_value(), "/tombstone"_json_pointer, 1), "/causationId"_json_pointer, 2),
         "invalid type: integer `2`, expected a string"},
        {"present faulty before missing", read_envelope,
         with(without(envelope_value(), "/eventId"_json_pointer), "/tombstone"_json_pointer, 1),
         "invalid type: integer `1`, expected a boolean"},
        {"envelope as text", read_envelope, "evt", "invalid type: string \"evt\", expected struct ContinuityEventEnvelope"},
        {"hlc array", read_hlc, json::parse(R"(["t",1,"n"])"), ""},
        {"hlc array of two", read_hlc, json::parse(R"(["t",1])"),
         "invalid length 2, expected struct ContinuityHlc with 3 elements"},
        {"hlc array of four", read_hlc, json::parse(R"(["t",1,"n","x"])"),
         "invalid length 4, expected fewer elements in array"},
        {"origin array of three", read_origin, json::parse(R"(["a","p","d"])"),
         "invalid length 3, expected struct ContinuityOrigin with 4 elements"},
        {"origin array of five", read_origin, json::parse(R"(["a","p","d","r","x"])"),
         "invalid length 5, expected fewer elements in array"},
        {"payload array of four", read_payload, json::parse(R"(["d","t","e",null])"), ""},
        {"payload array of three", read_payload, json::parse(R"(["d","t","e"])"),
         "invalid length 3, expected struct ContinuityDomainEvent with 4 elements"},
        {"integrity without previous hash in an array", read_integrity, json::parse(R"(["sha256","h"])"),
         "invalid length 2, expected struct ContinuityIntegrity with 3 elements"},
        {"integrity array of four", read_integrity, json::parse(R"(["sha256","h",null,"x"])"),
         "invalid length 4, expected fewer elements in array"},
        {"signature array of two", read_signature, json::parse(R"(["Ed25519","k"])"),
         "invalid length 2, expected struct ContinuitySignatureMetadata with 3 elements"},
        {"signature array of four", read_signature, json::parse(R"(["Ed25519","k","v","x"])"),
         "invalid length 4, expected fewer elements in array"},
        {"envelope array of fourteen", read_envelope, envelope_array(14), ""},
        {"envelope array of thirteen", read_envelope, envelope_array(13),
         "invalid length 13, expected struct ContinuityEventEnvelope with 14 elements"},
        {"envelope array of fifteen", read_envelope, envelope_array(15),
         "invalid length 15, expected fewer elements in array"},
        {"cursor", read_cursor, kCursor, ""},
        {"cursor lastHlc text", read_cursor, with(kCursor, "/lastHlc"_json_pointer, "x"),
         "invalid type: string \"x\", expected struct ContinuityHlc"},
        {"cursor lastHlc number", read_cursor, with(kCursor, "/lastHlc"_json_pointer, 1),
         "invalid type: integer `1`, expected struct ContinuityHlc"},
        {"cursor lastHlc without counter", read_cursor,
         with(kCursor, "/lastHlc"_json_pointer, json::parse(R"({"wallTime":"t","nodeId":"n"})")),
         "missing field `counter`"},
        {"cursor array of five", read_cursor, json::parse(R"(["s",1,null,null,"o"])"), ""},
        {"cursor array of four", read_cursor, json::parse(R"(["s",1,null,null])"),
         "invalid length 4, expected struct ContinuityCursor with 5 elements"},
        {"cursor array of six", read_cursor, json::parse(R"(["s",1,null,null,"o",1])"),
         "invalid length 6, expected fewer elements in array"},
        {"gap", read_gap, gap, ""},
        {"gap accountRef null", read_gap, with(gap, "/accountRef"_json_pointer, nullptr),
         "invalid type: null, expected a string"},
        {"gap array of six", read_gap, json::parse(R"(["account.42","s",7,9,7,8])"), ""},
        {"gap array of five", read_gap, json::parse(R"(["s",7,9,7,8])"), "invalid type: integer `7`, expected a string"},
        {"gap array of seven", read_gap, json::parse(R"(["a","s",7,9,7,8,0])"),
         "invalid length 7, expected fewer elements in array"},
    };
    // The whole error text is compared, so rewording a message, or changing which of two faults is
    // met first, fails the row named in the output.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.error) << c.name;
}

TEST(ContinuityEnvelopeRecords, AbsentAndNullOptionsReadAndWriteTheSame) {
    // Two ways to say "no value" must end in one record state: bare lacks both option members,
    // nulls has them as JSON null.
    const auto bare = ContinuityCursor_deserialize_value(kCursor);
    auto nulls = kCursor;
    nulls["lastEventId"] = nullptr;
    nulls["lastHlc"] = nullptr;
    const auto nulled = ContinuityCursor_deserialize_value(nulls);
    ASSERT_TRUE(bare && nulled);
    EXPECT_EQ(*bare, *nulled);
    // Writing goes one way: an unset option is written as null even when the input had no such
    // member. The bare cursor therefore serializes to nulls and not back to kCursor.
    EXPECT_EQ(ContinuityCursor_serialize(*bare), nulls);
    EXPECT_EQ(ContinuityCursor_write_json(*bare),
              R"({"streamId":"stream.alpha","lastSequence":3,"lastEventId":null,"lastHlc":null,"opaque":"cursor_x"})");

    // Two edits at once: data becomes null, which is a legal value for it and different from a
    // missing data member, and an unknown member is added that the reader skips.
    const auto envelope = ContinuityEventEnvelope_deserialize_value(
        with(with(envelope_value(), "/payload/data"_json_pointer, nullptr), "/extra"_json_pointer, 1));
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_FALSE(envelope->integrity.previous_event_hash);
    const auto written = ContinuityEventEnvelope_serialize(*envelope);
    EXPECT_EQ(written["integrity"]["previousEventHash"], nullptr);
    EXPECT_EQ(written["payload"]["data"], nullptr);
    // The record has no place for unknown members, so reading and writing an envelope loses them.
    EXPECT_FALSE(written.contains("extra"));
    // The value form is name-ordered, the compact form keeps the table order.
    std::vector<std::string> names;
    // An nlohmann::json object iterates in sorted key order, so this list shows the order in which
    // dump() writes the members.
    for (const auto& [name, member] : written.items()) names.push_back(name);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(names, (std::vector<std::string>{"causationId", "correlationId", "entityId", "eventId", "hlc",
                                               "integrity", "occurredAt", "origin", "payload", "revision",
                                               "signature", "streamId", "streamSequence", "tombstone"}));
    const auto hlc = *ContinuityHlc_deserialize_value(kHlc);
    EXPECT_EQ(ContinuityHlc_write_json(hlc), R"({"wallTime":"2026-01-02T03:04:05Z","counter":1,"nodeId":"device.phone.one"})");
    // A nested record follows the order of the form it is written in: counter, nodeId, wallTime
    // here, against wallTime, counter, nodeId in the compact text just above.
    EXPECT_EQ(ContinuityCursor_serialize({"s", 1, "e", hlc, "o"})["lastHlc"].dump(),
              R"({"counter":1,"nodeId":"device.phone.one","wallTime":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(ContinuityOrigin_write_json(envelope->origin),
              R"({"accountRef":"account.42","product":"ombrel","deviceId":"device.phone.one","runtimeId":"runtime.one"})");
    // The envelope came in without previousEventHash, and the compact form still writes it, as
    // null. This matches what the value form does.
    EXPECT_EQ(ContinuityIntegrity_write_json(envelope->integrity),
              R"({"hashAlgorithm":"sha256","contentHash":"h","previousEventHash":null})");

    // The value reader and the stored-text reader give the same envelope.
    const auto from_text = ContinuityEventEnvelope_deserialize_from_str(envelope_value().dump());
    // dump() gives sorted member names, so this also shows that the text reader accepts members in
    // an order other than the one the compact writer uses.
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, *ContinuityEventEnvelope_deserialize_value(envelope_value()));
}

// The stored-text reader and the request-body value reader share the member
// rules; they differ only where a repeated name or trailing text is involved.
TEST(ContinuityEnvelopeRecords, TextAndValueReadersAgreeOnTheSharedRules) {
    // Compact text with sorted names and no spaces. The replacements below search for exact pieces
    // such as "revision":1, so they depend on that layout.
    const std::string base = envelope_value().dump();
    // Changes the first match alone and leaves base untouched. Replacing "{" therefore puts new
    // members at the start of the envelope itself, not in a nested object. The text must occur in
    // base, or the expectation fails and replace() is handed a position past the end.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        auto text = base;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const auto array_text = [](std::size_t length) { return envelope_array(length).dump(); };
    // Two expected errors per text, since both readers get the same input and a few rows differ
    // between them on purpose.
    struct Case {
        const char* name;
        std::string text;
        std::string text_error;   // prefix before the position; "" when it reads
        std::string value_error;  // "" when it reads
    };
    // The row that changes both numbers chains a second replace at an offset taken from base. That
    // works because "revision":0 is as long as "revision":1, so nothing after it moves, and 18 is
    // the length of "streamSequence":1. A repeated name fails in the text reader even when both
    // values are equal or null, while json::parse has already kept just the last one for the value
    // reader. With fifteen elements, the text reader stops after the fourteenth and reports what
    // follows, whereas the value reader knows the full length.
    const Case cases[] = {
        {"extra nested member skipped", replaced("{", R"({"extra":{"a":[1,{"b":null}]},)"), "", ""},
        {"empty correlationId", replaced(R"("corr.one")", R"("")"), "", ""},
        {"causationId null", replaced(R"("cause.one")", "null"), "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"streamSequence as text", replaced(R"("streamSequence":1)", R"("streamSequence":"1")"),
         "invalid type: string \"1\", expected i64", "invalid type: string \"1\", expected i64"},
        {"streamSequence -1 and revision 0", replaced(R"("revision":1)", R"("revision":0)").replace(
                                                  base.find(R"("streamSequence":1)"), 18, R"("streamSequence":-1)"),
         "", ""},
        {"tombstone 0", replaced("false", "0"), "invalid type: integer `0`, expected a boolean",
         "invalid type: integer `0`, expected a boolean"},
        {"counter 5.0", replaced(R"("counter":0)", R"("counter":5.0)"),
         "invalid type: floating point `5.0`, expected i64", "invalid type: floating point `5.0`, expected i64"},
        {"counter -1", replaced(R"("counter":0)", R"("counter":-1)"), "", ""},
        {"eventId twice with one text", replaced("{", R"({"eventId":"evt.one",)"), "duplicate field `eventId`", ""},
        {"previousEventHash twice as null",
         replaced(R"("hashAlgorithm")", R"("previousEventHash":null,"previousEventHash":null,"hashAlgorithm")"),
         "duplicate field `previousEventHash`", ""},
        {"fourteen elements", array_text(14), "", ""},
        {"thirteen elements", array_text(13),
         "invalid length 13, expected struct ContinuityEventEnvelope with 14 elements",
         "invalid length 13, expected struct ContinuityEventEnvelope with 14 elements"},
        {"fifteen elements", array_text(15), "trailing characters",
         "invalid length 15, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        const auto from_text = ContinuityEventEnvelope_deserialize_from_str(c.text);
        // The text streamed after an expectation is evaluated only when that expectation fails, so
        // error() is not asked of a result that holds a record.
        if (c.text_error.empty())
            EXPECT_TRUE(from_text) << c.name << ": " << from_text.error();
        else
            EXPECT_TRUE(!from_text && from_text.error().starts_with(c.text_error))
                << c.name << ": " << (from_text ? "read" : from_text.error());
        // json::parse throws on text that is not JSON, so each row has to be well-formed even when
        // a reader should refuse it. Text with trailing junk is for that reason tested outside the
        // table.
        const auto from_value = ContinuityEventEnvelope_deserialize_value(json::parse(c.text));
        EXPECT_EQ(from_value ? std::string() : from_value.error(), c.value_error) << c.name;
    }
    // Only white space may follow a stored envelope.
    EXPECT_TRUE(ContinuityEventEnvelope_deserialize_from_str(base + " \n"));
    // The envelope before the x is complete and valid; what follows the closing brace is enough to
    // refuse the whole text.
    const auto trailing = ContinuityEventEnvelope_deserialize_from_str(base + "x");
    EXPECT_TRUE(!trailing && trailing.error().starts_with("trailing characters")) << trailing.error();
    // Object members of `data` come back in byte order of their names, in both written forms.
    const auto envelope = *ContinuityEventEnvelope_deserialize_value(envelope_value());
    // The builder spells data as {"b":1,"a":2}. The compact form keeps the record's own order for
    // its members, but data is free-form JSON and is written with sorted names.
    EXPECT_NE(ContinuityEventEnvelope_to_json_string(envelope)->find(R"("data":{"a":2,"b":1})"), std::string::npos);
    EXPECT_EQ(ContinuityEventEnvelope_serialize(envelope)["payload"]["data"].dump(), R"({"a":2,"b":1})");
    auto escaped = envelope;
    escaped.correlation_id = "a\n\t\"\x01/\u00e9";
    EXPECT_NE(ContinuityEventEnvelope_to_json_string(escaped)->find(R"("correlationId":"a\n\t\"\u0001/)" "\u00e9\""),
              std::string::npos);
}

TEST(ContinuityEnvelopeRecords, GapAccountIsReadButNeverWritten) {
    const auto gap = ContinuityGap_deserialize_value(json::parse(
        R"({"accountRef":"account.42","streamId":"stream.alpha","expectedSequence":7,"observedSequence":9,"missingFrom":7,"missingThrough":8})"));
    ASSERT_TRUE(gap) << gap.error();
    // The account is kept in memory after reading, but neither written form below carries it.
    EXPECT_EQ(gap->account_ref, "account.42");
    EXPECT_EQ(ContinuityGap_serialize(*gap).dump(),
              R"({"expectedSequence":7,"missingFrom":7,"missingThrough":8,"observedSequence":9,"streamId":"stream.alpha"})");
    EXPECT_EQ(ContinuityGap_write_json(*gap),
              R"({"streamId":"stream.alpha","expectedSequence":7,"observedSequence":9,"missingFrom":7,"missingThrough":8})");
    // A gap that is written and read again comes back with an empty account, so a caller that
    // needs the account has to set it itself. Leaving the member out is fine, while an explicit
    // null was refused in the reader table above.
    auto without_account = json::parse(ContinuityGap_write_json(*gap));
    EXPECT_EQ(ContinuityGap_deserialize_value(without_account)->account_ref, "");
}

// Omits baseCursor and blobs, the two members with a default. json::array around the single
// envelope makes it plainly a list of one, where bare braces could be taken as a copy of the
// envelope.
json push_value() {
    return json{{"protocolId", "vaskerune.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "push"},
                {"accountRef", "account.42"},
                {"requestId", "push.one"},
                {"sourceDeviceId", "device.phone.one"},
                {"streamId", "stream.alpha"},
                {"events", json::array({envelope_value()})}};
}

// Each of the eight members is present. None has a default shown here, and dropping limit is used
// below as the missing-field case.
json pull_value() {
    return json{{"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1},
                {"messageType", "pull"},                      {"accountRef", "account.42"},
                {"requestId", "pull.one"},                    {"requestingDeviceId", "device.phone.one"},
                {"cursors", json::array({kCursor})},          {"limit", 10}};
}

// Has ten members and no gaps, so a record read from it shows the empty-list default, and writing
// it back gives eleven. The accepted sequence 3 agrees with lastSequence in kCursor.
json ack_value() {
    return json{{"protocolId", "vaskerune.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "ack"},
                {"accountRef", "account.42"},
                {"ackId", "ack.one"},
                {"deviceId", "device.phone.one"},
                {"streamId", "stream.alpha"},
                {"acceptedThroughSequence", 3},
                {"eventIds", {"evt.three"}},
                {"cursor", kCursor}};
}

// chunkSize and encryption are left out to show their defaults. The other members satisfy the
// reader's types, and the hash is 64 characters, the length of a SHA-256 digest in hex.
json manifest_message_value() {
    return json{{"protocolId", "vaskerune.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "blobManifest"},
                {"accountRef", "account.42"},
                {"deviceId", "device.phone.one"},
                {"manifest",
                 {{"blobId", "blob.one"},
                  {"sha256", std::string(64, 'a')},
                  {"byteLength", 10},
                  {"chunkCount", 1},
                  {"fileName", "a.txt"},
                  {"mediaType", "text/plain"}}}};
}

// The same kind of wrappers as for the envelope records, so the message table can reuse
// ReaderCase.
std::string read_push(const json& v) { return error_of(ContinuityPush_deserialize_value_for_testing, v); }
std::string read_pull(const json& v) { return error_of(ContinuityPullRequest_deserialize_value, v); }
std::string read_ack(const json& v) { return error_of(ContinuityAck_deserialize_value, v); }
std::string read_manifest_message(const json& v) {
    return error_of(ContinuityHttpBlobManifestMessage_deserialize_value, v);
}

// The push's members by position, cut to `length` (an eleventh is extra).
json push_array(std::size_t length) {
    // Unlike envelope_array this one does not pad, so a length above 11 still gives eleven
    // elements.
    const auto value = push_value();
    json array = json::array();
    for (const char* name : {"protocolId", "version", "messageType", "accountRef", "requestId", "sourceDeviceId",
                             "streamId"})
        array.push_back(value[name]);
    // The eighth place is the optional base cursor, where null means none. Events, the blob batch
    // and one surplus element follow, which makes ten real members and an eleventh to be refused.
    array.push_back(nullptr);
    array.push_back(json::array());
    array.push_back(json{{"manifests", json::array()}, {"chunks", json::array()}});
    // With the surplus and the blob batch cut off, nine elements still read, because blobs is last
    // and has a default. Eight also loses events, which has none, and the read fails.
    array.push_back(1);
    while (array.size() > length) array.erase(array.size() - 1);
    return array;
}

TEST(ContinuitySyncMessages, ReadersTakeTheirShapes) {
    const auto version = "/version"_json_pointer;
    const auto note = "/note"_json_pointer;
    // The messages differ in strictness. Push, pull and acknowledgement pass over an unknown
    // member, while the manifest message and its nested manifest refuse one and list the names
    // they know. A member with a default may be absent but not null: blobs and gaps both fail on
    // null. Pull limits of 0 and -5 read, and so does version 2, since values are not judged at
    // this stage; byteLength -1 fails because its type is unsigned.
    const ReaderCase cases[] = {
        {"push", read_push, push_value(), ""},
        {"push blobs null", read_push, with(push_value(), "/blobs"_json_pointer, nullptr),
         "invalid type: null, expected struct ContinuityBlobBatch"},
        {"push events empty", read_push, with(push_value(), "/events"_json_pointer, json::array()), ""},
        {"push extra member", read_push, with(push_value(), note, "n"), ""},
        {"push array of nine", read_push, push_array(9), ""},
        {"push array of eight", read_push, push_array(8),
         "invalid length 8, expected struct ContinuityPush with 10 elements"},
        {"push array of eleven", read_push, push_array(11), "invalid length 11, expected fewer elements in array"},
        {"push version 1.0", read_push, with(push_value(), version, 1.0),
         "invalid type: floating point `1.0`, expected i64"},
        {"push version \"1\"", read_push, with(push_value(), version, "1"), "invalid type: string \"1\", expected i64"},
        {"push event fault", read_push, with(push_value(), "/events/0/revision"_json_pointer, "1"),
         "invalid type: string \"1\", expected i64"},
        // accountRef sorts before version, so its fault is the one reported.
        {"push two faults", read_push, with(with(push_value(), version, "1"), "/accountRef"_json_pointer, 42),
         "invalid type: integer `42`, expected a string"},
        {"pull", read_pull, pull_value(), ""},
        {"pull limit 0", read_pull, with(pull_value(), "/limit"_json_pointer, 0), ""},
        {"pull limit -5", read_pull, with(pull_value(), "/limit"_json_pointer, -5), ""},
        {"pull without limit", read_pull, without(pull_value(), "/limit"_json_pointer), "missing field `limit`"},
        {"pull version 2 reads", read_pull, with(pull_value(), version, 2), ""},
        {"pull version 1.0", read_pull, with(pull_value(), version, 1.0),
         "invalid type: floating point `1.0`, expected i64"},
        {"pull extra member", read_pull, with(pull_value(), note, "n"), ""},
        {"pull array of eight", read_pull,
         json::parse(R"(["p",1,"pull","account.42","r","d",[],5])"), ""},
        {"ack", read_ack, ack_value(), ""},
        {"ack gaps null", read_ack, with(ack_value(), "/gaps"_json_pointer, nullptr),
         "invalid type: null, expected a sequence"},
        {"ack cursor null", read_ack, with(ack_value(), "/cursor"_json_pointer, nullptr),
         "invalid type: null, expected struct ContinuityCursor"},
        {"ack without cursor", read_ack, without(ack_value(), "/cursor"_json_pointer), "missing field `cursor`"},
        {"ack version \"1\"", read_ack, with(ack_value(), version, "1"), "invalid type: string \"1\", expected i64"},
        {"ack extra member", read_ack, with(ack_value(), note, "n"), ""},
        {"manifest message", read_manifest_message, manifest_message_value(), ""},
        {"manifest message extra member", read_manifest_message, with(manifest_message_value(), note, "n"),
         "unknown field `note`, expected one of `protocolId`, `version`, `messageType`, `accountRef`, `deviceId`, "
         "`manifest`"},
        {"manifest extra member", read_manifest_message,
         with(manifest_message_value(), "/manifest/note"_json_pointer, "n"),
         "unknown field `note`, expected one of `blobId`, `sha256`, `byteLength`, `chunkSize`, `chunkCount`, "
         "`fileName`, `mediaType`, `encryption`"},
        {"manifest byteLength -1", read_manifest_message,
         with(manifest_message_value(), "/manifest/byteLength"_json_pointer, -1),
         "invalid value: integer `-1`, expected u64"},
        {"manifest message version 1.0", read_manifest_message, with(manifest_message_value(), version, 1.0),
         "invalid type: floating point `1.0`, expected i64"},
    };
    // The row's name is printed on failure, which matters here as several rows expect the same
    // error text.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.error) << c.name;
}

TEST(ContinuitySyncMessages, AbsentMembersTakeTheirDefaults) {
    // baseCursor is an option, so null reads as no cursor. That is unlike blobs, where null is an
    // error and leaving the member out gives an empty batch.
    const auto push = ContinuityPush_deserialize_value_for_testing(with(push_value(), "/baseCursor"_json_pointer,
                                                                        nullptr));
    ASSERT_TRUE(push) << push.error();
    EXPECT_FALSE(push->base_cursor);
    EXPECT_TRUE(push->blobs.manifests.empty() && push->blobs.chunks.empty());
    const auto with_cursor = ContinuityPush_deserialize_value_for_testing(with(push_value(),
                                                                               "/baseCursor"_json_pointer, kCursor));
    // Both parts are needed: the first says the push was read, the second that its option is set,
    // and the next line dereferences both.
    ASSERT_TRUE(with_cursor && with_cursor->base_cursor);
    EXPECT_EQ(with_cursor->base_cursor->opaque, "cursor_x");

    const auto ack = ContinuityAck_deserialize_value(ack_value());
    ASSERT_TRUE(ack) << ack.error();
    // ack_value() has no gaps member, so this is the default and not a list that was read.
    EXPECT_TRUE(ack->gaps.empty());

    // One value is edited in steps and read after each: first without encryption, then with it
    // null, then with an object and a chunk size. Each result is a separate record, so later edits
    // do not change earlier ones.
    auto manifest_value = manifest_message_value();
    const auto bare = ContinuityHttpBlobManifestMessage_deserialize_value(manifest_value);
    manifest_value["manifest"]["encryption"] = nullptr;
    const auto nulled = ContinuityHttpBlobManifestMessage_deserialize_value(manifest_value);
    manifest_value["manifest"]["encryption"] = {{"scheme", "x"}};
    manifest_value["manifest"]["chunkSize"] = 4;
    const auto encrypted = ContinuityHttpBlobManifestMessage_deserialize_value(manifest_value);
    ASSERT_TRUE(bare && nulled && encrypted);
    // An absent chunkSize becomes 1048576, which is 1024 * 1024 bytes.
    EXPECT_EQ(bare->manifest.chunk_size, 1048576u);
    EXPECT_FALSE(bare->manifest.encryption);
    EXPECT_EQ(*bare, *nulled);
    // The encryption object is kept as plain JSON: its member scheme passes although the manifest
    // refuses unknown members of its own. The parentheses protect the commas from the macro.
    EXPECT_EQ(encrypted->manifest.encryption, (json{{"scheme", "x"}}));
    EXPECT_EQ(encrypted->manifest.chunk_size, 4u);
}

TEST(ContinuitySyncMessages, ProtocolHeaderIsTheHandlersCheck) {
    // Version 2 passes the reader, so a handler that skips check_continuity_protocol_header would
    // go on with a message of another version.
    const auto pull = ContinuityPullRequest_deserialize_value(with(pull_value(), "/version"_json_pointer, 2));
    ASSERT_TRUE(pull);
    struct Case {
        std::string protocol_id;
        std::int64_t version;
        std::string message_type, expected, error;
    };
    const std::string sync(kContinuitySyncProtocolId);
    // A wrong protocol id and a wrong version share one error text. A wrong message type gets an
    // error that names the expected type, not the received one: "pull" where "push" is due gives
    // "Expected continuity push message". The first row uses the version that was just read, which
    // ties the reader and the check together.
    const Case cases[] = {
        {sync, pull->version, "pull", "pull", "Unsupported continuity protocol version"},
        {"vaskerune.continuity.sync.v2", 1, "pull", "pull", "Unsupported continuity protocol version"},
        {sync, 1, "pull", "push", "Expected continuity push message"},
        {sync, 1, "push", "ack", "Expected continuity ack message"},
        {sync, 1, "ack", "blobManifest", "Expected continuity blobManifest message"},
        {sync, 1, "ack", "ack", ""},
    };
    for (const auto& c : cases) {
        // The check takes separate fields and not a record, so one function serves each message
        // type.
        const auto checked = check_continuity_protocol_header(c.protocol_id, c.version, c.message_type, c.expected);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.message_type << " " << c.version;
    }
}

TEST(ContinuitySyncMessages, WritersPutEveryMemberInNameOrder) {
    // Dereferenced without a check, since pull_value() is already covered as a reading case in the
    // table above.
    const auto pull = *ContinuityPullRequest_deserialize_value(pull_value());
    EXPECT_EQ(ContinuityPullRequest_serialize(pull).dump(),
              R"({"accountRef":"account.42","cursors":[{"lastEventId":null,"lastHlc":null,"lastSequence":3,)"
              R"("opaque":"cursor_x","streamId":"stream.alpha"}],"limit":10,"messageType":"pull",)"
              R"("protocolId":"vaskerune.continuity.sync.v1","requestId":"pull.one",)"
              R"("requestingDeviceId":"device.phone.one","version":1})");

    const auto ack = *ContinuityAck_deserialize_value(ack_value());
    const auto ack_json = ContinuityAck_serialize(ack);
    EXPECT_EQ(ack_json["gaps"], json::array());
    // Ten members came in and eleven go out; the added one is gaps, written as [] from its
    // default.
    EXPECT_EQ(ack_json.size(), 11u);
    EXPECT_EQ(ContinuityAck_write_json(ack),
              R"({"protocolId":"vaskerune.continuity.sync.v1","version":1,"messageType":"ack","accountRef":"account.42",)"
              R"("ackId":"ack.one","deviceId":"device.phone.one","streamId":"stream.alpha","acceptedThroughSequence":3,)"
              R"("eventIds":["evt.three"],"cursor":{"streamId":"stream.alpha","lastSequence":3,"lastEventId":null,)"
              R"("lastHlc":null,"opaque":"cursor_x"},"gaps":[]})");
    // The written acknowledgement reads back as the same record.
    EXPECT_EQ(*ContinuityAck_deserialize_value(ack_json), ack);

    // Members not named here keep their defaults, and the expected text shows them: empty lists
    // and hasMore false, each of them written out.
    ContinuityPullResponse empty{.account_ref = "account.42", .request_id = "pull.one",
                                 .responder_device_id = "desktop.one", .sync_state = "current"};
    // This serializer returns a result that can hold an error, unlike the pull and acknowledgement
    // ones above, so its value is reached through -> here and checked with ASSERT_TRUE below.
    EXPECT_EQ(ContinuityPullResponse_serialize(empty)->dump(),
              R"({"accountRef":"account.42","blobManifests":[],"conflicts":[],"cursors":[],"events":[],"gaps":[],)"
              R"("hasMore":false,"requestId":"pull.one","responderDeviceId":"desktop.one","syncState":"current"})");

    // Starts from a copy, so the filled page differs from the empty one just in the lists and
    // has_more.
    ContinuityPullResponse page = empty;
    page.events.push_back(*ContinuityEventEnvelope_deserialize_value(envelope_value()));
    page.cursors.push_back(*ContinuityCursor_deserialize_value(kCursor));
    page.gaps.push_back({"account.42", "stream.alpha", 7, 9, 7, 8});
    // Positional order is conflict id, kind, entity, revision, candidate events, winner, rule,
    // retained, detail. The detail is given as z then a so that the sorted output can be told from
    // the input order.
    page.conflicts.push_back({"conflict.event-id.x", "event-id", "entity.one", 1, {"evt.one"}, "evt.one",
                              "event-id-hash-mismatch", true, json{{"z", 1}, {"a", 2}}});
    // Manifests in a page are plain JSON, so an object with a blobId alone is enough; the strict
    // manifest reader is not involved.
    page.blob_manifests.push_back(json{{"blobId", "blob.one"}});
    page.has_more = true;
    const auto written = ContinuityPullResponse_serialize(page);
    ASSERT_TRUE(written) << written.error();
    // Events in a page must be the same JSON as an envelope serialized alone, so the two forms
    // cannot drift apart.
    EXPECT_EQ((*written)["events"][0], ContinuityEventEnvelope_serialize(page.events[0]));
    // The gap was given account.42 above; the account is dropped inside a page just as it is for a
    // single gap.
    EXPECT_FALSE((*written)["gaps"][0].contains("accountRef"));
    EXPECT_EQ((*written)["conflicts"][0].dump(),
              R"({"candidateEventIds":["evt.one"],"conflictId":"conflict.event-id.x","detail":{"a":2,"z":1},)"
              R"("entityId":"entity.one","kind":"event-id","retained":true,"revision":1,)"
              R"("rule":"event-id-hash-mismatch","winnerEventId":"evt.one"})");
    EXPECT_EQ((*written)["hasMore"], true);
}

}  // namespace wire_records_test
}  // namespace orvel
