// The sync state with one of each row: its compact text member by member, the
// rows' own texts inside it, metadata keys sorted in every form, and the state
// read back from its value form row by row.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/json.h"
#include "core/json_text_reader.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "ombrel/sync/ombrel_sync_rows.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {
namespace {

using nlohmann::json;

// The values are picked to strain the writers: a negative count, the largest 64-bit signed number,
// a line break and quotes that need escaping, a letter outside ASCII, and null next to empty. The
// rows are filled by position, so a member added or moved in one of these records shifts what the
// values here mean.
OmbrelSyncState one_of_each() {
    OmbrelSyncState state;
    state.bridge_base_url = "http://bridge";
    state.contract_id = "c";
    state.companion_route = "/r";
    state.sync_mode = "m";
    state.pairing_status = "paired";
    state.synced_conversation_count = -2;
    state.synced_receipt_count = 1;
    state.domains = {{"memory", "Memory", "two_way", "pull_ready", "Line\nand \"quote\""}};
    // Keys are given out of order, at the top level as b, a and inside as z, y, so that sorted
    // output cannot come from the order of entry.
    state.paired_devices = {{"account.42", "d.1", "Phone", "android", std::nullopt, "paired", "t1", std::nullopt,
                             json{{"b", 1}, {"a", {{"z", 0}, {"y", nullptr}}}}}};
    // Metadata may be something other than an object; this cursor holds an array, which must keep
    // its order and its mix of types.
    state.cursors = {{"account.42", "agents", std::nullopt, 9223372036854775807, json::array({1.5, "x"}), "t2"}};
    state.imported_agents = {{"a.1", "ann", "Ann", "quarn", "helper", json{{"k", 1}}, "", "é", json::object(), {},
                              std::nullopt, "t3"}};
    state.orvel_node_memory = {"sum", json{{"b", 2}, {"a", 1}},
                               {{"v.1", "t4", "note", "T", "b", json::object()}},
                               {{"n.1", "Node", "person", json{{"b", true}, {"a", false}}, "t5"}},
                               {{"e.1", "n.1", "n.2", "links", json::object(), "t6"}},
                               "t7"};
    state.export_receipts = {{"x.1", "/x", 3, 1, 2, "strict", json{{"files", json::array()}}, "t8"}};
    state.status = "s";
    state.updated_at = "t9";
    return state;
}

// One state is taken through its compact text, its indented text and its value form, and then
// rebuilt from the last of these. The expected text is the contract for member names and order, so
// renaming or moving a member shows up here first.
TEST(OmbrelSyncRows, StateWithOneOfEachRow) {
    const auto state = one_of_each();
    // The command's reply is this value's dump.
    const auto compact = ombrel_sync_state_to_json(state).dump();
    // The records keep their own member order, while free-form JSON such as metadata comes out
    // with sorted keys. These are raw strings, so \n and \" stand for the two-character JSON
    // escapes, whereas é is expected as plain UTF-8.
    EXPECT_EQ(compact,
              R"({"enabled":false,"bridgeBaseUrl":"http://bridge","contractId":"c","companionRoute":"/r",)"
              R"("syncMode":"m","pairingStatus":"paired","lastSyncAt":null,"syncedConversationCount":-2,)"
              R"("syncedReceiptCount":1,)"
              R"("domains":[{"id":"memory","label":"Memory","direction":"two_way","status":"pull_ready",)"
              R"("description":"Line\nand \"quote\""}],)"
              R"("pairedDevices":[{"ownerAccountRef":"account.42","id":"d.1","label":"Phone","platform":"android",)"
              R"("deviceFingerprintHash":null,"status":"paired","pairedAt":"t1","lastSeenAt":null,)"
              R"("metadata":{"a":{"y":null,"z":0},"b":1}}],)"
              R"("cursors":[{"ownerAccountRef":"account.42","domainId":"agents","cursor":null,)"
              R"("itemCount":9223372036854775807,"metadata":[1.5,"x"],"updatedAt":"t2"}],)"
              R"("importedAgents":[{"id":"a.1","slug":"ann","name":"Ann","runtime":"quarn","role":"helper",)"
              R"("profile":{"k":1},"contextMd":"","personalityMd":"é","runtimeState":{},"receipts":[],)"
              R"("sourceDeviceId":null,"updatedAt":"t3"}],)"
              R"("orvelNodeMemory":{"summaryMd":"sum","detailed":{"a":1,"b":2},)"
              R"("events":[{"id":"v.1","occurredAt":"t4","eventType":"note","title":"T","bodyMd":"b","metadata":{}}],)"
              R"("nodes":[{"id":"n.1","label":"Node","kind":"person","metadata":{"a":false,"b":true},"updatedAt":"t5"}],)"
              R"("edges":[{"id":"e.1","sourceId":"n.1","targetId":"n.2","relation":"links","metadata":{},)"
              R"("updatedAt":"t6"}],"updatedAt":"t7"},)"
              R"("exportReceipts":[{"id":"x.1","exportRoot":"/x","fileCount":3,"agentCount":1,"memoryEventCount":2,)"
              R"("redactionPolicy":"strict","manifest":{"files":[]},"createdAt":"t8"}],)"
              R"("lastPeerErrorCode":null,"lastPeerErrorMessage":null,"lastPeerErrorAt":null,)"
              R"("lastPeerErrorDeviceId":null,"status":"s","updatedAt":"t9"})");
    const auto pretty = OmbrelSyncState_write_json_pretty_for_testing(state);
    EXPECT_NE(pretty.find("  \"pairedDevices\": [\n    {\n      \"ownerAccountRef\": \"account.42\",\n"),
              std::string::npos)
        << pretty;
    // Sorting reaches nested objects in the indented form too: a comes before b, and y before z
    // within it.
    EXPECT_NE(pretty.find("\"metadata\": {\n        \"a\": {\n          \"y\": null,"), std::string::npos) << pretty;

    // The value form reads back row by row into an equal state.
    const auto value = OmbrelSyncState_serialize(state);
    // The value form and the parsed text have to be equal, so the two ways of writing a state
    // cannot drift apart.
    EXPECT_EQ(value, read_json_document(compact).value());
    // The plain members are copied by hand because only the row readers are tried here. The last
    // sync time and the peer error members are left out, being unset in both states.
    auto back = OmbrelSyncState{};
    back.enabled = state.enabled;
    back.bridge_base_url = state.bridge_base_url;
    back.contract_id = state.contract_id;
    back.companion_route = state.companion_route;
    back.sync_mode = state.sync_mode;
    back.pairing_status = state.pairing_status;
    back.synced_conversation_count = state.synced_conversation_count;
    back.synced_receipt_count = state.synced_receipt_count;
    back.status = state.status;
    back.updated_at = state.updated_at;
    // value_list runs the given reader over each element and gives either the whole list or an
    // error.
    back.domains = value_list(value["domains"], OmbrelSyncDomain_deserialize_value).value();
    back.paired_devices = value_list(value["pairedDevices"], OmbrelDevice_deserialize_value_for_testing).value();
    back.cursors = value_list(value["cursors"], OmbrelSyncCursor_deserialize_value_for_testing).value();
    back.imported_agents = value_list(value["importedAgents"],
                                      OmbrelImportedAgent_deserialize_value_for_testing).value();
    back.orvel_node_memory = OmbrelOrvelNodeMemory_deserialize_value_for_testing(value["orvelNodeMemory"]).value();
    back.export_receipts = value_list(value["exportReceipts"],
                                      OmbrelExportReceipt_deserialize_value_for_testing).value();
    EXPECT_EQ(back, state);
    // An unset cursor and an empty one are different values. The change also shows that the
    // comparison looks inside the rows and not just at their number.
    back.cursors[0].cursor = "";
    EXPECT_NE(back, state);

    // One faulty row fails its list, naming the row's record.
    auto bad = value["orvelNodeMemory"];
    bad["events"][0].erase("title");
    EXPECT_EQ(OmbrelOrvelNodeMemory_deserialize_value_for_testing(bad).error(), "missing field `title`");
    // A row given as an array is judged by its length. The cursor has six members, ownerAccountRef
    // to updatedAt, so five elements fail with a length message and not with the name of a missing
    // field.
    EXPECT_EQ(OmbrelSyncCursor_deserialize_value_for_testing(json::array({"a", "d", nullptr, 1, {}})).error(),
              "invalid length 5, expected struct OmbrelSyncCursor with 6 elements");
}

}  // namespace
}  // namespace orvel
