// Exact texts of the wire records and sync documents: the envelope and cursor,
// the sync state in its three forms, readiness, transport state, the pairing
// session's edges, node-memory JSON Lines and the Ombrel command results.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/canonical_json.h"
#include "core/continuity_envelope.h"
#include "core/json.h"
#include "core/json_text_reader.h"
#include "memory/backup/memory_node_backup.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/ombrel_device_identity.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/sync_routes.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "ombrel/wire/continuity_sync_messages.h"

namespace orvel {
namespace wire_document_goldens_test {

using nlohmann::json;
using nlohmann::ordered_json;

// The order is that of `items()`: byte order of the keys for json, insertion order for
// ordered_json. A list taken from a json value therefore shows which keys exist, not the order in
// which a writer put them.
std::vector<std::string> keys_of(const auto& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(WireDocumentGoldens, EnvelopeAndCursor) {
    // The input lists its keys in a different order from the one written and leaves out
    // `previousEventHash`. The expected texts can then come only from the writers and not from an
    // echo of the input.
    const auto envelope = ContinuityEventEnvelope_deserialize_from_str(
        R"({"signature":{"value":"sig","keyId":"k","algorithm":"Ed25519"},"tombstone":false,"streamSequence":2,)"
        R"("streamId":"s","revision":-1,"payload":{"data":{"b":[1,"x"],"a":null},"entityId":"e","eventType":"t",)"
        R"("domain":"d"},"origin":{"runtimeId":"r","product":"p","deviceId":"dv","accountRef":"a"},)"
        R"("occurredAt":"2026-01-02T03:04:05Z","integrity":{"contentHash":"h","hashAlgorithm":"sha256"},)"
        R"("hlc":{"nodeId":"n","counter":3,"wallTime":"w"},"eventId":"e1","entityId":"e","correlationId":"",)"
        R"("causationId":"c"})");
    ASSERT_TRUE(envelope) << envelope.error();
    // The text form follows the member order, starting at `eventId`, at each level of the
    // envelope. Inside `data`, which has no members of its own, keys are sorted: `b` came first in
    // the input and `a` is written first. The absent `previousEventHash` is written as null, and
    // the empty `correlationId` stays an empty string.
    EXPECT_EQ(ContinuityEventEnvelope_to_json_string(*envelope).value(),
              R"({"eventId":"e1","streamId":"s","streamSequence":2,"hlc":{"wallTime":"w","counter":3,"nodeId":"n"},)"
              R"("occurredAt":"2026-01-02T03:04:05Z","entityId":"e","revision":-1,"tombstone":false,)"
              R"("origin":{"accountRef":"a","product":"p","deviceId":"dv","runtimeId":"r"},"correlationId":"",)"
              R"("causationId":"c","payload":{"domain":"d","eventType":"t","entityId":"e","data":{"a":null,"b":[1,"x"]}},)"
              R"("integrity":{"hashAlgorithm":"sha256","contentHash":"h","previousEventHash":null},)"
              R"("signature":{"algorithm":"Ed25519","keyId":"k","value":"sig"}})");
    // The value form holds the same content in a json object, whose dump sorts keys by bytes. It
    // therefore starts at `causationId`, and the two texts cannot stand in for each other where
    // bytes are compared.
    EXPECT_EQ(ContinuityEventEnvelope_serialize(*envelope).dump(),
              R"({"causationId":"c","correlationId":"","entityId":"e","eventId":"e1",)"
              R"("hlc":{"counter":3,"nodeId":"n","wallTime":"w"},)"
              R"("integrity":{"contentHash":"h","hashAlgorithm":"sha256","previousEventHash":null},)"
              R"("occurredAt":"2026-01-02T03:04:05Z","origin":{"accountRef":"a","deviceId":"dv","product":"p","runtimeId":"r"},)"
              R"("payload":{"data":{"a":null,"b":[1,"x"]},"domain":"d","entityId":"e","eventType":"t"},"revision":-1,)"
              R"("signature":{"algorithm":"Ed25519","keyId":"k","value":"sig"},"streamId":"s","streamSequence":2,"tombstone":false})");

    // Absent optionals are written as null, while `opaque` is plain text and is written even when
    // empty.
    const std::string cursor_text = R"({"streamId":"s","lastSequence":3,"lastEventId":null,"lastHlc":null,"opaque":""})";
    const ContinuityCursor cursor{"s", 3, std::nullopt, std::nullopt, ""};
    EXPECT_EQ(ContinuityCursor_write_json(cursor), cursor_text);
    // Reading the written text back has to give an equal cursor, with the nulls turned into empty
    // optionals again.
    const auto read_back = ContinuityCursor_deserialize_value(read_json_document(cursor_text).value());
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(*read_back, cursor);
    // Only the last member differs, so a comparison that stopped early or skipped `opaque` would
    // fail here.
    auto other = cursor;
    other.opaque = "o";
    EXPECT_NE(other, cursor);
}

// The state and its node memory each carry their own `updatedAt`. Both are set to a fixed time,
// because the tests compare whole texts and either one left alone would stay outside their
// control.
OmbrelSyncState fixed_default_state() {
    auto state = default_ombrel_sync_state();
    state.updated_at = "2026-03-01T08:00:00Z";
    state.orvel_node_memory.updated_at = "2026-03-01T08:00:00Z";
    return state;
}

// Ends right after the `domains` key, so that an array can be placed between this text and the
// tail. The tests use the two as prefix and suffix, and also join them around `[]` into a complete
// document.
const std::string kDefaultStateHead =
    R"({"enabled":true,"bridgeBaseUrl":null,"contractId":"vaskerune.continuity.pairing.v1",)"
    R"("companionRoute":"/android/sync-contract","syncMode":"not_paired","pairingStatus":"ready_to_pair",)"
    R"("lastSyncAt":null,"syncedConversationCount":0,"syncedReceiptCount":0,"domains":)";
// Starts with the comma that follows the domains array. The raw strings are joined with nothing
// between them, so the blank before a closing `)"` in the status sentence is part of the expected
// text.
const std::string kDefaultStateTail =
    R"(,"pairedDevices":[],"cursors":[],"importedAgents":[],)"
    R"("orvelNodeMemory":{"summaryMd":"","detailed":{},"events":[],"nodes":[],"edges":[],"updatedAt":"2026-03-01T08:00:00Z"},)"
    R"("exportReceipts":[],"lastPeerErrorCode":null,"lastPeerErrorMessage":null,"lastPeerErrorAt":null,)"
    R"("lastPeerErrorDeviceId":null,"status":"ORVEL OS is ready to pair and exchange signed continuity events with )"
    R"(Ombrel from this desktop. Redacted Vault metadata and tombstones synchronize through authenticated push/pull; )"
    R"(protected-value transfer, Vault grants, blob upload, and proactive delivery remain disabled.",)"
    R"("updatedAt":"2026-03-01T08:00:00Z"})";

TEST(WireDocumentGoldens, DefaultSyncStateInItsThreeForms) {
    const auto state = fixed_default_state();
    const auto compact = ombrel_sync_state_to_json(state).dump();
    // Both checks stop the test when they fail, because the cut below subtracts the two lengths
    // from the unsigned size of the text and relies on head and tail being there.
    ASSERT_TRUE(compact.starts_with(kDefaultStateHead)) << compact;
    ASSERT_TRUE(compact.ends_with(kDefaultStateTail)) << compact;
    // What remains between head and tail should be the domains array alone. Parsing it proves that
    // the cut fell on its brackets.
    const auto domains = read_json_document(
        compact.substr(kDefaultStateHead.size(), compact.size() - kDefaultStateHead.size() - kDefaultStateTail.size()));
    ASSERT_TRUE(domains && domains->is_array()) << compact;
    std::vector<std::string> rows;
    for (const auto& domain : *domains) {
        EXPECT_EQ(keys_of(domain), (std::vector<std::string>{"description", "direction", "id", "label", "status"}));
        // Each row is reduced to id, direction and status. Labels and descriptions are not pinned
        // here, so their wording can change without touching the list below.
        rows.push_back(domain["id"].get<std::string>() + " " + domain["direction"].get<std::string>() + " " +
                       domain["status"].get<std::string>());
    }
    // The order of the rows counts as well as their content. `memory` and `vault_files` are the
    // two-way domains, and `calendar_tasks` is the one still marked `planned`.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "agents android_to_desktop pull_ready", "messages android_to_desktop pull_ready",
                        "projects android_to_desktop pull_ready", "memory two_way pull_ready",
                        "receipts android_to_desktop pull_ready", "vault_files two_way pull_ready",
                        "calendar_tasks android_to_desktop planned", "bridges_plugins android_to_desktop pull_ready"}));
    // The parsed rows above have sorted keys and cannot show how a domain was written. This looks
    // at the text itself, where `id` comes first and `label` precedes `direction`.
    EXPECT_NE(compact.find(R"("domains":[{"id":"agents","label":"Agents","direction":"android_to_desktop",)"),
              std::string::npos);

    // Without domains the complete document is known, so it can be compared as a whole and not
    // just at its two ends.
    auto no_domains = state;
    no_domains.domains.clear();
    EXPECT_EQ(ombrel_sync_state_to_json(no_domains).dump(), kDefaultStateHead + "[]" + kDefaultStateTail);
    // The indented form keeps the member order of the compact one, with two spaces for each level,
    // empty arrays and objects on one line, and a newline after the last brace. The status is
    // inserted as it stands, which works as long as it holds nothing that JSON would escape.
    EXPECT_EQ(OmbrelSyncState_write_json_pretty_for_testing(no_domains),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"bridgeBaseUrl\": null,\n"
              "  \"contractId\": \"vaskerune.continuity.pairing.v1\",\n"
              "  \"companionRoute\": \"/android/sync-contract\",\n"
              "  \"syncMode\": \"not_paired\",\n"
              "  \"pairingStatus\": \"ready_to_pair\",\n"
              "  \"lastSyncAt\": null,\n"
              "  \"syncedConversationCount\": 0,\n"
              "  \"syncedReceiptCount\": 0,\n"
              "  \"domains\": [],\n"
              "  \"pairedDevices\": [],\n"
              "  \"cursors\": [],\n"
              "  \"importedAgents\": [],\n"
              "  \"orvelNodeMemory\": {\n"
              "    \"summaryMd\": \"\",\n"
              "    \"detailed\": {},\n"
              "    \"events\": [],\n"
              "    \"nodes\": [],\n"
              "    \"edges\": [],\n"
              "    \"updatedAt\": \"2026-03-01T08:00:00Z\"\n"
              "  },\n"
              "  \"exportReceipts\": [],\n"
              "  \"lastPeerErrorCode\": null,\n"
              "  \"lastPeerErrorMessage\": null,\n"
              "  \"lastPeerErrorAt\": null,\n"
              "  \"lastPeerErrorDeviceId\": null,\n"
              "  \"status\": \"" + state.status + "\",\n"
              "  \"updatedAt\": \"2026-03-01T08:00:00Z\"\n"
              "}\n");

    // The value form has the same members sorted by bytes. That puts `syncMode` before
    // `syncedConversationCount`, since a capital M sorts before a small e.
    const auto value = OmbrelSyncState_serialize(state);
    EXPECT_EQ(keys_of(value),
              (std::vector<std::string>{"bridgeBaseUrl", "companionRoute", "contractId", "cursors", "domains", "enabled",
                                        "exportReceipts", "importedAgents", "lastPeerErrorAt", "lastPeerErrorCode",
                                        "lastPeerErrorDeviceId", "lastPeerErrorMessage", "lastSyncAt",
                                        "orvelNodeMemory", "pairedDevices", "pairingStatus", "status", "syncMode",
                                        "syncedConversationCount", "syncedReceiptCount", "updatedAt"}));
    // Sorting reaches the nested memory as well: `detailed` comes first here, whereas the text
    // form starts with `summaryMd`.
    EXPECT_EQ(value["orvelNodeMemory"].dump(),
              R"({"detailed":{},"edges":[],"events":[],"nodes":[],"summaryMd":"","updatedAt":"2026-03-01T08:00:00Z"})");
    // The comparison ignores key order, so it ties the value form to the compact text by content:
    // a member added to one and not to the other fails here.
    EXPECT_EQ(value, read_json_document(compact).value());

    // The count is signed and written as it is held, so -4 appears unchanged.
    auto negative = no_domains;
    negative.synced_receipt_count = -4;
    EXPECT_NE(ombrel_sync_state_to_json(negative).dump().find(R"("syncedReceiptCount":-4,)"), std::string::npos);
}

// The receipts made here differ only in their id, so a test can tell which of them was picked.
OmbrelExportReceipt export_receipt(const char* id) {
    return {id, "/x", 3, 1, 2, "p", json::object(), "2026-03-01T08:00:00Z"};
}

TEST(WireDocumentGoldens, ReadinessCountsWhatItsStateHolds) {
    auto state = fixed_default_state();
    // The domains play no part in the counts; clearing them keeps the texts short.
    state.domains.clear();
    const auto empty = build_ombrel_sync_readiness(state, {}, {});
    const auto compact = OmbrelSyncReadiness_write_json_for_testing(empty);
    // The state's part of the expected text comes from the state's own writer. This pins that
    // readiness embeds that text unchanged and adds its own members behind it: with nothing held,
    // the counts are zero, the latest export is null and both lists are empty.
    EXPECT_EQ(compact, R"({"state":)" + ombrel_sync_state_to_json(state).dump() +
                           R"(,"agentCount":0,"memoryEventCount":0,"memoryNodeCount":0,"memoryEdgeCount":0,)"
                           R"("latestExport":null,"openGaps":[],"advertisedStreamIds":[]})");

    // The four sizes are all different, so two counts swapped in the builder would show. Default
    // rows are enough because only their number matters.
    state.imported_agents.resize(2);
    state.orvel_node_memory.events.resize(1);
    state.orvel_node_memory.nodes.resize(3);
    state.orvel_node_memory.edges.resize(4);
    // The latest export is the first element. All three receipts share one `createdAt`, so the
    // time cannot pick it; whoever fills this list has to put the newest in front.
    state.export_receipts = {export_receipt("newest"), export_receipt("b"), export_receipt("c")};
    // The gap starts and ends at 4, so it names a single sequence number. The gaps and stream ids
    // are passed in beside the state, unlike the counts, which are taken from it.
    const auto full = build_ombrel_sync_readiness(
        state, {{"stream.alpha", "device.phone", 4, 4, "open", "2026-03-01T08:00:00Z"}}, {"stream.alpha"});
    EXPECT_EQ(full.agent_count, 2);
    EXPECT_EQ(full.memory_event_count, 1);
    EXPECT_EQ(full.memory_node_count, 3);
    EXPECT_EQ(full.memory_edge_count, 4);
    EXPECT_EQ(full.latest_export, export_receipt("newest"));
    const auto value = OmbrelSyncReadiness_serialize(full);
    EXPECT_EQ(keys_of(value), (std::vector<std::string>{"advertisedStreamIds", "agentCount", "latestExport",
                                                        "memoryEdgeCount", "memoryEventCount", "memoryNodeCount",
                                                        "openGaps", "state"}));
    // The value form sorts the keys inside the gap too, so `deviceId` comes before `streamId`, the
    // reverse of the text form below.
    EXPECT_EQ(value["openGaps"].dump(),
              R"([{"deviceId":"device.phone","missingFrom":4,"missingThrough":4,"requestedAt":"2026-03-01T08:00:00Z",)"
              R"("status":"open","streamId":"stream.alpha"}])");
    // Only the end of the text is searched for. It runs up to the closing brace, so it also proves
    // that `advertisedStreamIds` is the last member.
    EXPECT_NE(OmbrelSyncReadiness_write_json_for_testing(full).find(
                  R"("openGaps":[{"streamId":"stream.alpha","deviceId":"device.phone","missingFrom":4,"missingThrough":4,)"
                  R"("status":"open","requestedAt":"2026-03-01T08:00:00Z"}],"advertisedStreamIds":["stream.alpha"]})"),
              std::string::npos);
}

TEST(WireDocumentGoldens, TransportStateAndPairingDeviceState) {
    // A state with nothing set still writes each member: port 0, empty strings and lists, false,
    // and null for the one optional, `repair`.
    ContinuityTransportState transport;
    EXPECT_EQ(ContinuityTransportState_write_json(transport),
              R"({"port":0,"bindHost":"","serverUrl":"","localhostUrl":"","emulatorUrl":"","lanUrls":[],"allUrls":[],)"
              R"("transports":[],"phoneReady":false,"repair":null})");
    // From here each member gets a value other than its default, so one that is not written, or
    // written under another key, changes the text.
    transport.port = 1456;
    transport.bind_host = "127.0.0.1";
    transport.server_url = "https://desk.tail.ts.net";
    transport.localhost_url = "http://127.0.0.1:1456";
    transport.emulator_url = "http://10.0.2.2:1456";
    transport.lan_urls = {"http://192.0.2.10:1456"};
    transport.all_urls = {"http://127.0.0.1:1456", "http://192.0.2.10:1456"};
    transport.transports = {{"tailscale", 10, "https://desk.tail.ts.net", true}};
    transport.phone_ready = true;
    transport.repair = "Start Tailscale";
    // Kept as a named text because the device state below must contain exactly these bytes as its
    // `pairingServer`.
    const std::string transport_text =
        R"({"port":1456,"bindHost":"127.0.0.1","serverUrl":"https://desk.tail.ts.net","localhostUrl":"http://127.0.0.1:1456",)"
        R"("emulatorUrl":"http://10.0.2.2:1456","lanUrls":["http://192.0.2.10:1456"],)"
        R"("allUrls":["http://127.0.0.1:1456","http://192.0.2.10:1456"],)"
        R"("transports":[{"kind":"tailscale","priority":10,"baseUrl":"https://desk.tail.ts.net","tlsRequired":true}],)"
        R"("phoneReady":true,"repair":"Start Tailscale"})";
    EXPECT_EQ(ContinuityTransportState_write_json(transport), transport_text);

    // The pairing session and the paired devices are left unset at first: the session is then
    // written as null and the devices as an empty array.
    OmbrelPairingDeviceState device_state;
    device_state.pairing_status = "ready_to_pair";
    device_state.pairing_server = transport;
    device_state.updated_at = "2026-03-01T08:00:00Z";
    EXPECT_EQ(OmbrelPairingDeviceState_write_json(device_state),
              R"({"pairingStatus":"ready_to_pair","pairedDevices":[],"activePairingSession":null,"pairingServer":)" +
                  transport_text + R"(,"updatedAt":"2026-03-01T08:00:00Z"})");
    // A backup import that changed nothing answers with its seven counts, all zero.
    EXPECT_EQ(NodeBackupImportSummary_write_json({}),
              R"({"nodesAdded":0,"nodesUpdated":0,"nodesSkipped":0,"edgesAdded":0,"edgesUpdated":0,"edgesSkipped":0,)"
              R"("sensitiveSkippedCount":0})");
    // In both objects the keys are not in alphabetical order: `sessionId` before `accountRef`,
    // `ownerAccountRef` before `id`. ordered_json keeps them so, and the search below fails if the
    // writer passes them through a sorted json.
    device_state.active_pairing_session = ordered_json{{"sessionId", "s"}, {"accountRef", "a"}};
    device_state.paired_devices = ordered_json::array({ordered_json{{"ownerAccountRef", "a"}, {"id", "d"}}});
    EXPECT_NE(OmbrelPairingDeviceState_write_json(device_state)
                  .find(R"("pairedDevices":[{"ownerAccountRef":"a","id":"d"}],"activePairingSession":{"sessionId":"s","accountRef":"a"},)"),
              std::string::npos);
}

TEST(WireDocumentGoldens, PairingSessionEdges) {
    // The server URL has a blank inside and a slash at its end on purpose, since these are the
    // characters on which joining and encoding give different results.
    PairingBootstrap bootstrap;
    bootstrap.owner_account_ref = "account.42";
    bootstrap.id = "bootstrap.continuity.x";
    bootstrap.status = "pending";
    bootstrap.server_url = "https://proxy.example/a b/";
    bootstrap.routes = default_ombrel_sync_routes();
    OmbrelInstallationIdentity identity;
    identity.device_id = "device.orvel.desktop.x";
    identity.runtime_id = "runtime.orvel.node.x";
    identity.public_key = {"Ed25519", "key.orvel.desktop.x", "v", "t"};
    const auto session = build_ombrel_pairing_session(bootstrap, "ABCD-EFGH-JKMN", identity, {}, 0);
    // A member added to the session or taken out of it has to be matched by this number.
    EXPECT_EQ(session.size(), 30u);
    // With nothing passed for them, the two lists are present and empty, neither null nor left
    // out.
    EXPECT_EQ(session["lanUrls"], ordered_json::array());
    EXPECT_EQ(session["transports"], ordered_json::array());
    // The two texts are joined as they are; only the deep link is form-encoded.
    EXPECT_EQ(session["pairingUrl"], "https://proxy.example/a b//v1/continuity/pairing/consume");
    // The URL is repeated as it was given; neither the blank nor the last slash is changed.
    EXPECT_EQ(session["serverUrl"], "https://proxy.example/a b/");
    // In the link the blank becomes `+`, a colon `%3A` and a slash `%2F`, while the setup code's
    // hyphens stay as they are.
    EXPECT_EQ(session["qrPayloadText"],
              "ombrel://pair/orvel?protocolId=vaskerune.continuity.pairing.v1&version=1&messageType=bootstrap"
              "&u=https%3A%2F%2Fproxy.example%2Fa+b%2F&c=ABCD-EFGH-JKMN");
    // Called directly, the link builder encodes the colon before a port the same way: `:8443`
    // becomes `%3A8443`.
    EXPECT_EQ(pairing_deep_link("https://192.0.2.10:8443", "ABCD-EFGH-JKMN"),
              "ombrel://pair/orvel?protocolId=vaskerune.continuity.pairing.v1&version=1&messageType=bootstrap"
              "&u=https%3A%2F%2F192.0.2.10%3A8443&c=ABCD-EFGH-JKMN");
    // The keys stand in alphabetical order here, whereas the deep link puts `protocolId` first. A
    // client has to read them by name.
    EXPECT_EQ(session["compactBootstrap"].dump(),
              R"({"messageType":"bootstrap","protocolId":"vaskerune.continuity.pairing.v1","setupCode":"ABCD-EFGH-JKMN","version":1})");
    // One document is given under two names, so a change to one has to reach the other.
    EXPECT_EQ(session["compactBootstrap"], session["qrPayload"]);
    EXPECT_EQ(session["capabilities"],
              ordered_json::array({"pairing.consume", "pairing.trust", "sync.push", "sync.pull", "sync.ack"}));

    // Optional endpoint paths are left out, never null, and leave no comma behind.
    auto endpoints = build_continuity_endpoints();
    // Nine members are written while the optional paths are filled in.
    EXPECT_EQ(OmbrelContinuityEndpoints_serialize(endpoints).size(), 9u);
    // The chunk template is the last member. With it gone `blobManifest` closes the object, which
    // is where a leftover comma or a null would show.
    endpoints.blob_chunk_template.reset();
    EXPECT_TRUE(to_compact_json(OmbrelContinuityEndpoints_serialize(endpoints))
                    .ends_with(R"(,"blobManifest":"/v1/continuity/sync/blob/manifest"})"));
}

TEST(WireDocumentGoldens, NodeMemoryJsonLines) {
    std::vector<OmbrelOrvelNodeEdge> typed;
    // Three records are enough to show a first, a middle and a last line.
    for (const char* id : {"e1", "e2", "e3"})
        typed.push_back({id, "n1", "n2", "links", json::object(), "2026-03-01T08:00:00Z"});
    // The record writer is passed in and `write_json_lines` adds the newline after each record,
    // the last one included. Texts written one after another can therefore be appended without
    // running two records together.
    EXPECT_EQ(write_json_lines(typed, OmbrelOrvelNodeEdge_write_json),
              "{\"id\":\"e1\",\"sourceId\":\"n1\",\"targetId\":\"n2\",\"relation\":\"links\",\"metadata\":{},\"updatedAt\":\"2026-03-01T08:00:00Z\"}\n"
              "{\"id\":\"e2\",\"sourceId\":\"n1\",\"targetId\":\"n2\",\"relation\":\"links\",\"metadata\":{},\"updatedAt\":\"2026-03-01T08:00:00Z\"}\n"
              "{\"id\":\"e3\",\"sourceId\":\"n1\",\"targetId\":\"n2\",\"relation\":\"links\",\"metadata\":{},\"updatedAt\":\"2026-03-01T08:00:00Z\"}\n");
    // No records give an empty text, not a lone newline.
    EXPECT_EQ(write_json_lines(std::vector<OmbrelOrvelNodeEdge>{}, OmbrelOrvelNodeEdge_write_json), "");
}

// Floats inside data have one text wherever they go: the compact envelope, the
// canonical text behind its hash and signature, and the push fingerprint.
TEST(WireDocumentGoldens, OneFloatTextForEveryWrittenForm) {
    // `big` and `int` have the same numeric value, but one is a float and the other an integer,
    // and they must stay apart in the output. The keys are deliberately unsorted, because `data`
    // is written with sorted keys.
    const auto envelope = ContinuityEventEnvelope_deserialize_from_str(
        R"({"eventId":"e","streamId":"s","streamSequence":1,"hlc":{"wallTime":"w","counter":0,"nodeId":"n"},)"
        R"("occurredAt":"t","entityId":"e","revision":1,"tombstone":false,)"
        R"("origin":{"accountRef":"a","product":"p","deviceId":"d","runtimeId":"r"},"correlationId":"c",)"
        R"("causationId":"c","payload":{"domain":"d","eventType":"t","entityId":"e",)"
        R"("data":{"big":1e16,"tiny":0.000001,"half":0.5,"whole":1.0,"int":10000000000000000}},)"
        R"("integrity":{"hashAlgorithm":"sha256","contentHash":"h"},"signature":{"algorithm":"a","keyId":"k","value":"v"}})");
    ASSERT_TRUE(envelope) << envelope.error();
    // The float 1e16 is written as `1e+16` and the integer with all its digits. 0.000001 becomes
    // `1e-6`, and 1.0 keeps its `.0`, so it is read back as a float.
    const std::string data = R"({"big":1e+16,"half":0.5,"int":10000000000000000,"tiny":1e-6,"whole":1.0})";
    // The envelope text and the signing payload are both searched for the same `data` text. If one
    // writer printed a float differently, the bytes signed would no longer match the bytes sent.
    EXPECT_NE(ContinuityEventEnvelope_to_json_string(*envelope)->find(R"("data":)" + data), std::string::npos);
    EXPECT_NE(build_continuity_event_signing_payload(*envelope)->find(R"("data":)" + data), std::string::npos);
    // This value is built in memory and not parsed, so the float's text cannot be a copy of its
    // input spelling.
    EXPECT_EQ(canonical_json_text(json{{"x", 1e16}}).value(), R"({"x":1e+16})");
}

}  // namespace wire_document_goldens_test
}  // namespace orvel
