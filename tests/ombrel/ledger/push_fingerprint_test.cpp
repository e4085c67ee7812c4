// The push fingerprint kept with an Idempotency-Key: the SHA-256 of the canonical
// text of the push as its record reads it, so only what the record holds counts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "core/json_text_reader.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "ombrel/ledger/continuity_push_handling.h"
#include "ombrel/wire/continuity_sync_messages.h"

namespace orvel {
namespace push_fingerprint_test {

using nlohmann::json;

// Integers and strings only, so any JSON writer that sorts keys agrees on the text.
const std::string kBody = R"({
  "protocolId": "vaskerune.continuity.sync.v1", "version": 1, "messageType": "push",
  "accountRef": "account.42", "requestId": "push.one", "sourceDeviceId": "device.phone.one",
  "streamId": "stream.alpha", "baseCursor": null,
  "events": [{"eventId":"evt.one","streamId":"stream.alpha","streamSequence":9223372036854775807,
    "hlc":{"wallTime":"2026-01-02T03:04:05Z","counter":-9223372036854775808,"nodeId":"device.phone.one"},
    "occurredAt":"2026-01-02T03:04:05Z","entityId":"entity.one","revision":-1,"tombstone":false,
    "origin":{"accountRef":"account.42","product":"ombrel","deviceId":"device.phone.one","runtimeId":"runtime.one"},
    "correlationId":"","causationId":"cause \"one\"\n\u0001",
    "payload":{"domain":"messages","eventType":"message.created","entityId":"entity.one",
               "data":{"z":[1,-2,"é/\u007f"],"a":{"B":null,"b":true}}},
    "integrity":{"hashAlgorithm":"sha256","contentHash":"h","previousEventHash":null},
    "signature":{"algorithm":"Ed25519","keyId":"key-1","value":"sig"}}],
  "blobs": {"manifests": [], "chunks": []}})";

// Failures come back as text with the name of the stage that failed, so an assertion that prints
// the result shows whether parsing, reading the record or hashing stopped it. Callers tell a
// fingerprint from an error by its length of 64.
std::string fingerprint_of(const std::string& body) {
    const auto value = read_json_document(body);
    if (!value) return "parse: " + value.error();
    const auto push = ContinuityPush_deserialize_value_for_testing(*value);
    if (!push) return "read: " + push.error();
    const auto hash = compute_continuity_push_request_hash(*push);
    return hash ? *hash : "hash: " + hash.error();
}

// Parses anew on each call, so a test can edit its copy without touching the body of another case.
json body_value() { return read_json_document(kBody).value(); }

TEST(PushFingerprint, OnlyTheRecordCounts) {
    const auto base = fingerprint_of(kBody);
    // SHA-256 is 32 bytes, hence 64 hex digits. The test stops here on an error text, because
    // later bodies that fail in the same way would otherwise compare equal to base.
    ASSERT_EQ(base.size(), 64u) << base;

    const auto value = body_value();
    auto reordered = json::object();  // name order instead of the sender's
    for (const auto& [key, member] : value.items()) reordered[key] = member;
    auto absent_cursor = body_value();
    // kBody sends baseCursor as null, so removing it shows that null and absent read as the same
    // record. The next case does the same for blobs, which kBody sends with two empty arrays.
    absent_cursor.erase("baseCursor");
    auto absent_blobs = body_value();
    absent_blobs.erase("blobs");
    auto unknown = body_value();
    // Unknown members go in at three depths: the push, the event and the payload. None goes inside
    // payload.data, whose content does count, as the change to /events/0/payload/data/a/B below
    // shows.
    unknown["note"] = {{"any", json::array({1, "x"})}};
    unknown["events"][0]["extra"] = 1;
    unknown["events"][0]["payload"]["extra"] = "x";
    const std::pair<const char*, std::string> same[] = {
        {"compact", body_value().dump()},
        {"reordered", reordered.dump(2)},
        {"white space", "\r\n " + kBody + " \t\n"},
        {"baseCursor absent", absent_cursor.dump()},
        {"blobs absent", absent_blobs.dump()},
        {"unknown members", unknown.dump()},
    };
    for (const auto& [name, body] : same) EXPECT_EQ(fingerprint_of(body), base) << name;

    // Each entry replaces one member and is compared with base alone, not with the other entries.
    // A cursor with lastSequence 0 and an empty opaque must differ from no cursor, and inside data
    // a 0 must differ from null.
    const std::pair<const char*, json> changed[] = {
        {"/requestId", "push.two"},
        {"/baseCursor", {{"streamId", "stream.alpha"}, {"lastSequence", 0}, {"opaque", ""}}},
        {"/blobs/chunks", json::array({"c"})},
        {"/events/0/eventId", "evt.two"},
        {"/events/0/streamId", "stream.beta"},
        {"/events/0/streamSequence", 2},
        {"/events/0/hlc/wallTime", "2026-01-02T03:04:06Z"},
        {"/events/0/hlc/counter", 0},
        {"/events/0/hlc/nodeId", "device.phone.two"},
        {"/events/0/occurredAt", "2026-01-02T03:04:06Z"},
        {"/events/0/entityId", "entity.two"},
        {"/events/0/revision", 0},
        {"/events/0/tombstone", true},
        {"/events/0/origin/runtimeId", "runtime.two"},
        {"/events/0/correlationId", "corr"},
        {"/events/0/causationId", "cause"},
        {"/events/0/payload/data/a/B", 0},
        {"/events/0/payload/eventType", "message.deleted"},
        {"/events/0/integrity/contentHash", "g"},
        {"/events/0/integrity/previousEventHash", "p"},
        {"/events/0/signature/value", "sig2"},
    };
    for (const auto& [at, value] : changed) {
        auto body = body_value();
        // A pointer to a missing object member would create it. A misspelt name would then be an
        // unknown member, leave the fingerprint as it was and fail the EXPECT_NE below.
        body[json::json_pointer(at)] = value;
        const auto fingerprint = fingerprint_of(body.dump());
        // An error text also differs from base, so without the length check a body that is refused
        // would pass as changed.
        EXPECT_EQ(fingerprint.size(), 64u) << at << ": " << fingerprint;
        EXPECT_NE(fingerprint, base) << at;
    }
}

// Python's json and hashlib, from the body text alone, give the same fingerprint.
TEST(PushFingerprint, EqualsPythonHashlibOverTheCanonicalText) {
    testing::TempFolder folder;
    const auto body_path = (folder.path() / "push.json").string();
    const auto script_path = (folder.path() / "fingerprint.py").string();
    // Binary mode keeps the bytes of kBody as they are. Both streams are temporaries, closed at
    // the end of their statements, so the files are complete before Python opens them.
    std::ofstream(body_path, std::ios::binary) << kBody;
    std::ofstream(script_path) << R"(import hashlib, json, sys
push = json.load(open(sys.argv[1], encoding='utf-8'))
text = json.dumps(push, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
sys.exit(0 if hashlib.sha256(text.encode('utf-8')).hexdigest() == sys.argv[2] else 1)
)";
    const auto fingerprint = fingerprint_of(kBody);
    // Python adds and drops no members, so kBody has to spell out all that the canonical text
    // holds, the null cursor and empty blobs included. Its integers have no fixed width, so the
    // 64-bit extremes survive the round trip.
    EXPECT_EQ(testing::run_program({"python3", script_path, body_path, fingerprint}), 0) << fingerprint;
    // A wrong digest must give 1, which shows that the 0 above came from the comparison and not
    // from a script that exits with 0 whatever it is given.
    EXPECT_EQ(testing::run_program({"python3", script_path, body_path, std::string(64, '0')}), 1);
}

}  // namespace push_fingerprint_test
}  // namespace orvel
