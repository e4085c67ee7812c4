// The pairing consume request and its nested records are strict, and of several
// faults the phone hears about the one whose member name sorts first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ombrel/json_member_edits.h"

#include "consume_request_fixture.h"
#include "ombrel/pairing/consume_request.h"

namespace orvel {
namespace pairing_records_test {

using test::with;
using test::without;

using nlohmann::json;

// Binding the reference does not read the object, so the order in which the two are initialised
// does not matter.
const json& kConsume = test::kConsumeRequest;

// The members' values by position, nested records kept as objects.
json as_array(const json& object, std::initializer_list<const char*> names) {
    json array = json::array();
    // An absent member becomes null instead of being skipped, so later values keep their
    // positions. Without that, the missing peerCallbackUrl would move proof from index 11 to index
    // 10.
    for (const char* name : names) array.push_back(object.contains(name) ? object[name] : json(nullptr));
    return array;
}

// The names follow the reader's own order, the one its unknown-field message prints in the table
// below. The positional form has no names, so a swap here would put values into the wrong members.
json consume_array() {
    return as_array(kConsume, {"protocolId", "version", "messageType", "consumeId", "accountRef", "setupCode",
                               "requestedAt", "device", "runtime", "requestedCapabilities", "peerCallbackUrl",
                               "proof"});
}

// Compares the whole error text of each input, which pins both the wording and the choice among
// several faults. The edits work on copies, so the shared fixture stays as it was for the next
// row.
TEST(OmbrelPairingRecords, ConsumeRequestReaderTable) {
    const std::string prefix = "invalid_pairing_request: consume payload does not match v1: ";
    auto short_array = consume_array();
    // Index 11 is proof, the last of the twelve values, so eleven remain.
    short_array.erase(11);
    auto long_array = consume_array();
    long_array.push_back(1);
    // Leaves out publicKey, so the nested array is one value short while the outer record is still
    // a valid object.
    auto short_device = with(kConsume, "/device"_json_pointer,
                             as_array(kConsume["device"], {"deviceId", "product", "kind", "displayName", "platform"}));
    struct Case {
        const char* name;
        json value;
        std::string error;  // after the prefix; "" when it reads
    };
    // In the rows with several faults the wrong integers differ, so the message tells which fault
    // was met first: with accountRef 3, device.kind 2 and proof.keyId 1, the error names 3. A
    // missing member is reported only after the present ones were read, so the bad proof.keyId
    // wins over the absent consumeId although consumeId sorts earlier.
    const Case cases[] = {
        {"object", kConsume, ""},
        {"array of twelve", consume_array(), ""},
        {"peerCallbackUrl null", with(kConsume, "/peerCallbackUrl"_json_pointer, nullptr), ""},
        {"note", with(kConsume, "/note"_json_pointer, "x"),
         "unknown field `note`, expected one of `protocolId`, `version`, `messageType`, `consumeId`, `accountRef`, "
         "`setupCode`, `requestedAt`, `device`, `runtime`, `requestedCapabilities`, `peerCallbackUrl`, `proof`"},
        {"no proof", without(kConsume, "/proof"_json_pointer), "missing field `proof`"},
        {"proof null", with(kConsume, "/proof"_json_pointer, nullptr),
         "invalid type: null, expected struct OmbrelPairingProof"},
        {"version \"1\"", with(kConsume, "/version"_json_pointer, "1"), "invalid type: string \"1\", expected i64"},
        {"version 1.0", with(kConsume, "/version"_json_pointer, 1.0),
         "invalid type: floating point `1.0`, expected i64"},
        {"runtime version 1", with(kConsume, "/runtime/version"_json_pointer, 1),
         "invalid type: integer `1`, expected a string"},
        {"publicKey without thumbprint", without(kConsume, "/device/publicKey/thumbprint"_json_pointer),
         "missing field `thumbprint`"},
        {"proof extra member", with(kConsume, "/proof/note"_json_pointer, "x"),
         "unknown field `note`, expected one of `algorithm`, `keyId`, `challengeId`, `signature`"},
        {"peerCallbackUrl number", with(kConsume, "/peerCallbackUrl"_json_pointer, 1),
         "invalid type: integer `1`, expected a string"},
        {"accountRef before device before proof",
         with(with(with(kConsume, "/proof/keyId"_json_pointer, 1), "/device/kind"_json_pointer, 2),
              "/accountRef"_json_pointer, 3),
         "invalid type: integer `3`, expected a string"},
        {"device before proof", with(with(kConsume, "/proof/keyId"_json_pointer, 1), "/device/kind"_json_pointer, 2),
         "invalid type: integer `2`, expected a string"},
        {"device before requestedCapabilities",
         with(with(kConsume, "/requestedCapabilities"_json_pointer, "x"), "/device/kind"_json_pointer, 2),
         "invalid type: integer `2`, expected a string"},
        {"faulty proof before a missing member",
         without(with(kConsume, "/proof/keyId"_json_pointer, 1), "/consumeId"_json_pointer),
         "invalid type: integer `1`, expected a string"},
        {"array of eleven", short_array, "invalid length 11, expected struct OmbrelConsumeRequest with 12 elements"},
        {"array of thirteen", long_array, "invalid length 13, expected fewer elements in array"},
        {"device array of five", short_device,
         "invalid length 5, expected struct OmbrelDeviceIdentity with 6 elements"},
        {"runtime array of four",
         with(kConsume, "/runtime"_json_pointer, json::parse(R"(["runtime.phone","generic","1.0.0",[]])")),
         "invalid length 4, expected struct OmbrelRuntimeIdentity with 5 elements"},
        {"publicKey array of five",
         with(kConsume, "/device/publicKey"_json_pointer, json::parse(R"(["Ed25519","k","v","t","x"])")),
         "invalid length 5, expected fewer elements in array"},
        {"proof array of three", with(kConsume, "/proof"_json_pointer, json::parse(R"(["Ed25519","k","c"])")),
         "invalid length 3, expected struct OmbrelPairingProof with 4 elements"},
    };
    for (const auto& c : cases) {
        const auto read = read_consume_request(c.value);
        // A successful read maps to an empty string, and a row without an error gets no prefix, so
        // one comparison serves both outcomes.
        EXPECT_EQ(read ? std::string() : read.error(), c.error.empty() ? "" : prefix + c.error) << c.name;
    }
    const auto object = read_consume_request(kConsume);
    const auto positional = read_consume_request(consume_array());
    // Stops the test if either form failed, since the lines below dereference both results.
    ASSERT_TRUE(object && positional);
    EXPECT_EQ(object->peer_callback_url, nullptr);
    EXPECT_EQ(object->proof.challenge_id, "challenge.one");
    EXPECT_EQ(positional->device.public_key.thumbprint, "00");
    EXPECT_EQ(read_consume_request(with(kConsume, "/peerCallbackUrl"_json_pointer, "https://phone.test:8443"))
                  ->peer_callback_url,
              "https://phone.test:8443");
}

}  // namespace pairing_records_test
}  // namespace orvel
