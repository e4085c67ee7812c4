// The phone's inputs as records: the pairing proof's two shapes, the strict key and
// runtime records, the nested-string accessor, and the legacy sync payload.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ombrel/identity/ombrel_device_identity.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/consume_request_fixture.h"
#include "ombrel/pairing/consume_request.h"
#include "ombrel/wire/sync_import_payload.h"

namespace orvel {
namespace {

using nlohmann::json;

// This is a reference to the shared fixture, not a copy, so a test that needs a changed request
// copies it first. Indexing a const json cannot insert a key, so the members used here (`proof`,
// `device`, `runtime`) have to exist in the fixture.
const json& kConsume = test::kConsumeRequest;

TEST(OmbrelInputRecords, ProofKeyAndRuntimeShapes) {
    auto as_array = kConsume;
    // Four plain strings in braces become a JSON array; nlohmann builds an object only when every
    // element is a pair that starts with a string. The positions stand for algorithm, keyId,
    // challengeId and signature.
    as_array["proof"] = {"Ed25519", "key.phone", "challenge.one", "c2ln"};
    const auto object = read_consume_request(kConsume).value();
    const auto array = read_consume_request(as_array);
    ASSERT_TRUE(array.has_value()) << array.error();
    // The two shapes can only agree while the fixture's proof holds `challenge.one` and `c2ln`,
    // the values typed into the array above. A change to either one in the fixture has to be
    // repeated there.
    EXPECT_EQ(array->proof.challenge_id, object.proof.challenge_id);
    EXPECT_EQ(array->proof.signature, object.proof.signature);
    // A fifth element is one more than the proof has members, and that refuses the whole request
    // rather than being dropped.
    as_array["proof"].push_back("extra");
    EXPECT_FALSE(read_consume_request(as_array).has_value());

    auto key = kConsume["device"]["publicKey"];
    key["note"] = "x";
    // The whole message is compared, so the order in which the key record lists its members is
    // fixed here too.
    EXPECT_EQ(OmbrelPublicKey_deserialize_value(key).error(),
              "unknown field `note`, expected one of `algorithm`, `keyId`, `value`, `thumbprint`");
    auto runtime = kConsume["runtime"];
    // The misspelt key is added beside the correct one. Nothing is missing then, and the refusal
    // can only come from the capital R: keys are matched by case. The right-hand reference stays
    // valid during the insert because json keeps its object members in a std::map.
    runtime["RuntimeId"] = runtime["runtimeId"];
    EXPECT_TRUE(OmbrelRuntimeIdentity_deserialize_value(runtime).error().starts_with("unknown field `RuntimeId`, expected "));

    struct Nested {
        json device;
        std::optional<std::string> expected;
    };
    // Surrounding blanks are trimmed, so `  dev ` gives `dev`. A text of blanks only, a number, a
    // device that is not an object and an absent inner key all give no value instead of an error.
    // `json::array` is spelled out because braces around a single value may be taken as that value
    // itself.
    const Nested nested[] = {{{{"deviceId", "  dev "}}, "dev"}, {{{"deviceId", "   "}}, std::nullopt},
                             {{{"deviceId", 5}}, std::nullopt},  {json::array({"dev"}), std::nullopt},
                             {{{"id", "dev"}}, std::nullopt}};
    for (const auto& c : nested)
        EXPECT_EQ(read_nested_json_string({{"device", c.device}}, "device", "deviceId"), c.expected) << c.device.dump();
    // The outer value may also be something other than an object; the accessor then finds nothing
    // and does not throw.
    EXPECT_EQ(read_nested_json_string(json::array(), "device", "deviceId"), std::nullopt);
}

TEST(OmbrelInputRecords, ReceiptsAreReadLeniently) {
    struct Case {
        // An empty optional means the key is left out of the payload, while `json(nullptr)` means
        // it is there and holds null. In `expected`, no value and an empty list are different
        // results as well.
        std::optional<json> value;
        std::optional<std::vector<json>> expected;
    };
    // Null gives no list and an array is taken as it is, null elements included. Anything else
    // becomes a list of one: the object, the text, and also `false`, which must not be mistaken
    // for an absent value.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array(), std::vector<json>{}},
        {json::parse(R"([{"a":1},null,2])"), std::vector<json>{json::parse(R"({"a":1})"), nullptr, 2}},
        {json::parse(R"({"a":1})"), std::vector<json>{json::parse(R"({"a":1})")}},
        {json("text"), std::vector<json>{"text"}},
        {json(false), std::vector<json>{false}},
    };
    for (const auto& c : cases) {
        // The absent case has no value to pass to the helper, so it is checked only through the
        // payload below. The others go through both, which keeps the helper and the payload's
        // `receipts` member in step.
        if (c.value) { EXPECT_EQ(take_json_value_as_list(*c.value), c.expected) << c.value->dump(); }
        auto payload = json::object();
        if (c.value) payload["receipts"] = *c.value;
        EXPECT_EQ(OmbrelSyncImportPayload_deserialize(payload).value().receipts, c.expected)
            << (c.value ? c.value->dump() : "absent");
    }
}

TEST(OmbrelInputRecords, SyncPayloadObjectAndArrayForms) {
    // One payload mixes the forms: `device` and the memory node are arrays read by position, while
    // the domain, cursor, agent and edge are objects. `devices` is no member of the payload and is
    // skipped.
    const auto payload = json::parse(R"({
      "devices":"ignored",
      "device":["phone.1","Phone","android",null,"paired",{"k":1}],
      "domains":[{"id":"messages","label":"Messages","direction":"two_way","status":"ready","description":"d"}],
      "cursors":[{"domainId":"messages","itemCount":-3}],
      "agents":[{"name":"Scout","receipts":[null]}],
      "orvelNodeMemory":{"summaryMd":"s","nodes":[[null,"Node",null,null]],"edges":[{"sourceId":"a","targetId":"b"}]},
      "messages":[null,1],"conversationCount":12})");
    const auto read = OmbrelSyncImportPayload_deserialize(payload);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->device->id, "phone.1");
    // The fourth element of the device array is null, which reads as no value and still holds its
    // place, so `paired` and the metadata after it keep their positions.
    EXPECT_EQ(read->device->device_fingerprint_hash, std::nullopt);
    EXPECT_EQ(read->device->metadata, json::parse(R"({"k":1})"));
    EXPECT_EQ(read->domains->at(0).direction, "two_way");
    // Counts are signed and a negative one is kept, not raised to zero.
    EXPECT_EQ(read->cursors->at(0).item_count, -3);
    // An agent's own receipts keep a null element: the result is a list of one, not an empty list.
    EXPECT_EQ(read->agents->at(0).receipts, std::vector<json>{nullptr});
    EXPECT_EQ(read->orvel_node_memory->nodes->at(0).label, "Node");
    EXPECT_EQ(read->orvel_node_memory->edges->at(0).target_id, "b");
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(read->messages, (std::vector<json>{nullptr, 1}));
    // An absent list stays without a value, so a caller can tell it from a list that was sent
    // empty.
    EXPECT_EQ(read->projects, std::nullopt);
    EXPECT_EQ(read->conversation_count, 12);

    // The payload has an array form too, one element for each of its 13 members. All of them may
    // be null, and each null reads as absent.
    const auto nulls = OmbrelSyncImportPayload_deserialize(json(std::vector<json>(13, nullptr)));
    ASSERT_TRUE(nulls.has_value()) << nulls.error();
    EXPECT_FALSE(nulls->device || nulls->domains || nulls->cursors || nulls->agents || nulls->orvel_node_memory ||
                 nulls->messages || nulls->projects || nulls->receipts || nulls->bridge_base_url || nulls->sync_mode ||
                 nulls->pairing_status || nulls->status || nulls->conversation_count);

    // Builds a payload with a single member, so that the error can only come from the value under
    // test.
    const auto with = [](const char* member, json value) { return json{{member, std::move(value)}}; };
    struct Case {
        const char* name;
        json value;
        std::string error;
    };
    // Each row pins one exact refusal. 9223372036854775808 is one above the largest i64, so it is
    // refused as a value out of range and does not wrap to a negative number. A domain without
    // both id and label names `id`, the member that comes first. Too few elements report the
    // expected count, while fourteen are refused for the surplus.
    const Case cases[] = {
        {"twelve elements", json(std::vector<json>(12, nullptr)),
         "invalid length 12, expected struct OmbrelSyncImportPayload with 13 elements"},
        {"seven elements", json(std::vector<json>(7, nullptr)),
         "invalid length 8, expected struct OmbrelSyncImportPayload with 13 elements"},
        {"fourteen elements", json(std::vector<json>(14, nullptr)), "invalid length 14, expected fewer elements in array"},
        {"a text", "payload", "invalid type: string \"payload\", expected struct OmbrelSyncImportPayload"},
        {"fractional count", with("conversationCount", 1.5), "invalid type: floating point `1.5`, expected i64"},
        {"count beyond i64", json::parse(R"({"conversationCount":9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"domain without a label", with("domains", json::parse(R"([{"id":"m","direction":"d","status":"s","description":"x"}])")),
         "missing field `label`"},
        {"null domain", with("domains", json::array({nullptr})), "invalid type: null, expected struct OmbrelSyncDomain"},
        {"domains as an object", with("domains", json::object()), "invalid type: map, expected a sequence"},
        {"agent receipts not a list", with("agents", json::parse(R"([{"name":"a","receipts":{}}])")),
         "invalid type: map, expected a sequence"},
        {"short edge", with("orvelNodeMemory", json::parse(R"({"edges":[[null,"a"]]})")),
         "invalid length 2, expected struct OmbrelOrvelNodeEdgeInput with 5 elements"},
        {"cursor without a domain", with("cursors", json::parse(R"([{"cursor":"c"}])")), "missing field `domainId`"},
        {"null agent name", with("agents", json::parse(R"([{"name":null}])")), "invalid type: null, expected a string"},
        {"numeric device id", with("device", json::parse(R"({"id":7})")), "invalid type: integer `7`, expected a string"},
        {"device as an empty array", with("device", json::array()),
         "invalid length 0, expected struct OmbrelDeviceInput with 6 elements"},
        {"domain without id and label", with("domains", json::parse(R"([{"direction":"d","status":"s","description":"x"}])")),
         "missing field `id`"},
        {"null node event", with("orvelNodeMemory", json::parse(R"({"events":[null]})")),
         "invalid type: null, expected struct OmbrelOrvelNodeEventInput"},
        {"edge without both ids", with("orvelNodeMemory", json::parse(R"({"edges":[{"relation":"r"}]})")),
         "missing field `sourceId`"},
    };
    for (const auto& c : cases) {
        const auto refused = OmbrelSyncImportPayload_deserialize(c.value);
        // `refused` is true when the payload was read. No row expects the text `read`, so a
        // payload accepted by mistake fails here under its case name.
        EXPECT_EQ(refused ? std::string("read") : refused.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace orvel
