// The sync link's commands through the dispatcher: the summary, events,
// readiness and sync-now, the member selection, the pairing reads, and the
// legacy route answer.
#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "commands/ombrel/ombrel_command_support.h"
#include "core/json.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/sync/ombrel_member_selection.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "ombrel/sync/ombrel_sync_route_response.h"
#include "ombrel/doorbell/relay_stand_in.h"
#include "snapshot/workspace_snapshot_reader.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// Account-bound refusals are compared with the production constant itself, so rewording it needs
// no edit here; the other refusals in these tests are spelled out literally.
const std::string kSignIn(kAccountAuthoritySignInRequired);

// A failed expectation here doesn't stop the test: an error reply is recorded with its JSON and
// then parsed anyway. Text that doesn't parse becomes a null document. Parsing into ordered_json
// keeps the reply's own key order, which the key-list and dump comparisons below depend on.
nlohmann::ordered_json answer_of(const CommandReply& reply) {
    EXPECT_FALSE(reply.is_error) << reply.json;
    return parse_json_strict_ordered(reply.json).value_or(nlohmann::ordered_json());
}

// Comparing the whole vector checks three things at once: no key missing, no key added, and the
// order in which the command wrote them.
std::vector<std::string> sync_answer_keys(const nlohmann::ordered_json& value) {
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    return keys;
}

// The owner must be the reference that sign_in(42) yields, or the signed-in commands would not
// count this phone as theirs. ASSERT_TRUE returns only from this helper, so after a failed insert
// the calling test still runs on and fails at its later expectations.
void add_paired_device(testing::AccountWorkspace& workspace) {
    ASSERT_TRUE(workspace.db().execute("INSERT INTO ombrel_devices (owner_account_ref, id, label, platform, status) "
                                       "VALUES ('account.42', 'device.phone', 'Phone', 'android', 'active')"));
}

TEST(OmbrelSyncCommands, SummaryFillsGapsAndAdvertisedStreamsOnlyWithAnIdentity) {
    testing::AccountWorkspace workspace;
    CommandHarness harness;
    // Called before sign_in on purpose: the same harness must refuse now and answer once the
    // workspace is signed in, with no rebuilding in between.
    EXPECT_EQ(rejection_text(harness.call("read_ombrel_sync_state_summary")), kSignIn);

    workspace.sign_in(42);
    auto summary = answer_of(harness.call("read_ombrel_sync_state_summary"));
    EXPECT_EQ(sync_answer_keys(summary), (std::vector<std::string>{"state", "agentCount", "memoryEventCount", "memoryNodeCount",
                                                          "memoryEdgeCount", "latestExport", "openGaps",
                                                          "advertisedStreamIds"}));
    // With nothing exported and no installation identity yet, the fields are still present, as
    // null and as an empty array, so a reader never has to handle a missing key.
    EXPECT_TRUE(summary["latestExport"].is_null());
    EXPECT_EQ(summary["advertisedStreamIds"], nlohmann::ordered_json::array());

    // From here the workspace has an identity, which is what turns the empty stream list above
    // into one that holds the primary continuity stream.
    ASSERT_TRUE(ensure_installation_identity(workspace.db(), true, workspace.credentials()).has_value());
    // The insert names no columns, so its values follow the table's column order; a change to that
    // table's columns has to be matched here.
    ASSERT_TRUE(workspace.db().execute(
        "INSERT INTO ombrel_continuity_gaps VALUES ('account.42', 'gap.x', 'device.phone.one', 'stream.alpha', 3, 5, "
        "3, 4, 'requested', '2026-01-01T00:00:00Z', NULL, '{}')"));
    summary = answer_of(harness.call("read_ombrel_sync_state_summary"));
    ASSERT_EQ(summary["openGaps"].size(), 1u);
    EXPECT_EQ(summary["openGaps"][0]["streamId"], "stream.alpha");
    // Taken as a copy, so begin and end come from one array that stays valid when summary is
    // reassigned below.
    const auto streams = summary["advertisedStreamIds"];
    EXPECT_NE(std::find(streams.begin(), streams.end(), "stream.continuity.primary.001"), streams.end());

    // Read from the sync state alone, it is the very document built from a whole snapshot.
    add_paired_device(workspace);
    // REPLACE lets the insert succeed even if a default row already exists for this account. The
    // count of 1041 is checked just below, which proves that the answer comes from this stored
    // row.
    ASSERT_TRUE(workspace.db().execute(
        "INSERT OR REPLACE INTO ombrel_sync_state (owner_account_ref, id, enabled, contract_id, companion_route, sync_mode, "
        "pairing_status, last_sync_at, synced_conversation_count, synced_receipt_count, status, updated_at) VALUES "
        "('account.42', 'default', 1, 'c', '/r', 'manual', 'paired', '2026-01-02T00:00:00Z', 1041, 7, 'ok', "
        "'2026-01-02T00:00:00Z')"));
    summary = answer_of(harness.call("read_ombrel_sync_state_summary"));
    EXPECT_EQ(summary["state"]["syncedConversationCount"], 1041);
    const auto snapshot = read_workspace_snapshot(workspace.db(), workspace.root());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    const auto whole = ombrel_sync_summary(workspace.db(), *snapshot);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    // Both documents are built after the last write, so they see the same rows. Comparing dumps
    // rather than values also makes a difference in key order fail.
    EXPECT_EQ(summary.dump(), OmbrelSyncReadiness_to_json(*whole).dump());

    const auto events = answer_of(harness.call("read_ombrel_sync_events"));
    EXPECT_EQ(sync_answer_keys(events), (std::vector<std::string>{"cursors", "events", "updatedAt"}));
}

TEST(OmbrelSyncCommands, RouteResponseDerivesItsReceiptIdAndPolicy) {
    OmbrelSyncState state = default_ombrel_sync_state();
    // A fixed time makes the derived receipt id predictable.
    state.updated_at = "2025-01-02T03:04:05Z";
    auto summary = build_ombrel_sync_readiness(state, {}, {});
    auto answer = build_ombrel_sync_route_response("device.abc", summary, "Synced.");
    // With no export to name, the id is built from a prefix, the device and the update time,
    // lowercased with dots and colons turned into hyphens: device.abc becomes device-abc, and
    // T03:04:05Z becomes t03-04-05z.
    EXPECT_EQ(answer["receiptId"], "orvel-ombrel-sync-device-abc-2025-01-02t03-04-05z");
    EXPECT_EQ(answer["syncReceiptId"], answer["receiptId"]);
    EXPECT_EQ(answer["redactionPolicy"], "no_raw_secrets");
    EXPECT_EQ(answer["message"], "Synced.");
    EXPECT_EQ(answer["detail"], "Synced.");
    EXPECT_EQ(answer["summary"]["openGaps"], nlohmann::json::array());
    EXPECT_TRUE(answer["latestExport"].is_null());
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    // The expected keys are in alphabetical order here, unlike the command replies in the other
    // tests, which keep the order they were written in.
    EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "cursors", "detail", "deviceId", "latestExport", "message",
                                              "ok", "receiptId", "redactionPolicy", "state", "status", "success",
                                              "summary", "syncReceiptId", "updatedAt"}));

    // Once an export exists, its own id replaces the derived one. A policy made only of blanks
    // counts as absent and falls back to no_raw_secrets.
    OmbrelExportReceipt receipt;
    receipt.id = "ombrel-export-1";
    receipt.redaction_policy = " \t ";
    summary.latest_export = receipt;
    answer = build_ombrel_sync_route_response("device.abc", summary, "m");
    EXPECT_EQ(answer["receiptId"], "ombrel-export-1");
    EXPECT_EQ(answer["redactionPolicy"], "no_raw_secrets");
    // Trimming only decides whether the policy is blank; a policy with content is passed on with
    // its spaces intact. The change goes through summary because the assignment above copied
    // receipt.
    summary.latest_export->redaction_policy = " p ";
    EXPECT_EQ(build_ombrel_sync_route_response("device.abc", summary, "m")["redactionPolicy"], " p ");
}

// Walks one command through four situations in order: no phone, a phone but no doorbell client, an
// acknowledged ring, and a refused ring. Each step builds on the state left by the one before.
TEST(OmbrelSyncCommands, SyncNowClaimsOnlyWhatTheRingSays) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    // The slot is reached without being passed to the harness, so a client left by another test
    // would be rung here. Clearing it first makes the case without a client real.
    reset_continuity_doorbell_slot_for_testing();
    CommandHarness harness;
    std::atomic<int> passes{0};
    ContinuityMaterialisers materialisers;
    // Stands in for the memory pass and only counts its runs, so the test can tell whether a sync
    // prepared anything before ringing.
    materialisers.memory = [&](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        ++passes;
        return {};
    };
    install_continuity_materialisers(materialisers);

    auto now = answer_of(harness.call("trigger_ombrel_sync_now"));
    EXPECT_EQ(sync_answer_keys(now), (std::vector<std::string>{"paired", "attempted", "peerAcknowledged", "message",
                                                      "completedAt", "summary"}));
    EXPECT_EQ(now["paired"], false);
    EXPECT_EQ(now["attempted"], false);
    EXPECT_EQ(now["peerAcknowledged"], false);
    EXPECT_EQ(now["message"], "No Ombrel phone is paired. Open Ombrel setup to pair one.");
    // Without a paired phone the command stops before any local work, so the counter stays at
    // zero.
    EXPECT_EQ(passes.load(), 0);

    add_paired_device(workspace);
    now = answer_of(harness.call("trigger_ombrel_sync_now"));
    EXPECT_EQ(now["paired"], true);
    EXPECT_EQ(now["attempted"], false);
    EXPECT_EQ(now["peerAcknowledged"], false);
    EXPECT_EQ(now["message"],
              "The phone is paired but has not advertised a desktop-initiated sync callback. No sync completion is "
              "claimed.");
    // With a phone paired, the local pass runs even though there is nothing to ring; attempted
    // stays false because no request left the desktop.
    EXPECT_EQ(passes.load(), 1);

    testing::RelayStandIn relay;
    const auto device_id = ensure_installation_identity(workspace.db(), true, workspace.credentials())->device_id;
    // Hands out one fixed token and fails any refresh, so a ring succeeds only if the first token
    // is enough.
    class Token final : public ContinuityDoorbellSessionProvider {
        Result<std::string> current_access_token() override { return std::string("relay-token-1"); }
        Result<std::string> refresh_access_token(std::string_view) override { return fail("no refresh"); }
    };
    auto client = build_continuity_doorbell_client(relay.base_url(), device_id, std::make_shared<Token>(),
                                                   std::make_shared<HttpContinuityDoorbellPoster>());
    // Placing the client is all that changes between the previous call and the next one, so the
    // move from not attempted to acknowledged is due to the ring alone.
    ASSERT_TRUE(place_continuity_doorbell_client(std::make_shared<const ContinuityDoorbellClient>(*client)));
    now = answer_of(harness.call("trigger_ombrel_sync_now"));
    EXPECT_EQ(now["attempted"], true);
    EXPECT_EQ(now["peerAcknowledged"], true);
    EXPECT_EQ(now["message"], "Phone acknowledged the sync request. Signed push/pull receipts determine completion.");
    const auto requests = relay.server().requests();
    // One command must send exactly one request; the two earlier calls were made before this relay
    // existed.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["reason"], "sync_requested");

    // The queued 403 answers the next ring. The relay's refusal surfaces as a command error, not
    // as an ordinary answer with peerAcknowledged set to false.
    relay.server().enqueue("POST", testing::kRelayDoorbellPath, testing::LoopbackResponse::json(403, "{}"));
    EXPECT_EQ(rejection_text(harness.call("trigger_ombrel_sync_now")),
              "continuity doorbell was rejected (403 Forbidden)");
    // The installed callback holds a reference to passes, a local of this test, so it has to be
    // removed before the test returns. The slot is emptied for the same reason: its client points
    // at a relay that is about to go away.
    install_continuity_materialisers({});
    reset_continuity_doorbell_slot_for_testing();
}

TEST(OmbrelSyncCommands, ReadinessListsTheCommandSurfaceAndTheExportFolder) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    CommandHarness harness;
    const auto report = answer_of(harness.call("read_ombrel_sync_readiness"));
    EXPECT_EQ(sync_answer_keys(report), (std::vector<std::string>{"contractId", "companionRoute", "commandSurface",
                                                         "networkServiceEnabled", "pairingServer",
                                                         "activePairingSession", "redactionPolicy", "workspaceRoot",
                                                         "exportRoot", "status", "updatedAt"}));
    // Arrays compare by position, so adding, dropping or reordering a command fails here. The list
    // is not every command there is: trigger_ombrel_sync_now and the member pairing commands are
    // called elsewhere in these tests but are absent from it.
    EXPECT_EQ(report["commandSurface"],
              nlohmann::ordered_json::parse(
                  R"(["read_ombrel_sync_readiness","configure_ombrel_tailscale_serve","create_ombrel_pairing_session",
                      "read_ombrel_pairing_session","refresh_ombrel_pairing_session","read_ombrel_pairing_device_state",
                      "import_ombrel_sync_payload","read_ombrel_sync_state_summary","read_ombrel_sync_events",
                      "reset_ombrel_continuity_stream_baseline","force_repair_ombrel_pairing",
                      "export_ombrel_agent_context_folders","read_ombrel_export_status"])"));
    EXPECT_EQ(report["networkServiceEnabled"], true);
    EXPECT_TRUE(report["activePairingSession"].is_null());
    EXPECT_EQ(report["exportRoot"], workspace.root().string() + "/Ombrel Sync");
    const auto state = answer_of(harness.call("read_ombrel_sync_state_summary"))["state"];
    // The first part is taken from the summary command, so this checks that the two reports agree
    // on the status, and pins only the sentence appended to it.
    EXPECT_EQ(report["status"],
              state["status"].get<std::string>() + " Local pairing sessions remain visible only to the desktop owner surface.");
}

TEST(OmbrelSyncCommands, MemberSelectionStoresTrimmedSortedIds) {
    testing::AccountWorkspace workspace;
    CommandHarness harness;
    // Building the arguments through the JSON library escapes the tab and other awkward characters
    // in the ids below, so they reach the command's own check instead of failing as malformed
    // JSON.
    const auto call = [&](const char* name, std::string id) {
        return harness.call(name, nlohmann::json{{"memberId", id}}.dump());
    };
    // Reading while signed out gives the unscoped default, whereas the two changing commands below
    // refuse.
    EXPECT_EQ(answer_of(harness.call("read_ombrel_member_export_selection")).dump(),
              R"({"scoped":false,"includedMemberIds":[],"updatedAt":null})");
    EXPECT_EQ(rejection_text(call("pair_ombrel_member", "x")), kSignIn);
    EXPECT_EQ(rejection_text(call("unpair_ombrel_member", "x")), kSignIn);

    workspace.sign_in(42);
    const std::string refused = "Ombrel member id must be a non-empty identifier of at most 128 characters";
    // 43 characters of three bytes each make 129 bytes. That this is refused shows the limit of
    // 128 counts bytes of UTF-8.
    std::string three_byte;
    for (int i = 0; i < 43; ++i) three_byte += "\xe2\x82\xac";
    // The remaining cases are a tab, the two-byte control character U+0085, and blanks that trim
    // to nothing. The literal is split before b because b is a hex digit and would otherwise be
    // read as part of the escape.
    for (const auto& bad : {std::string(129, 'a'), three_byte, std::string("a\tb"), std::string("a\xc2\x85" "b"),
                            std::string("   ")})
        EXPECT_EQ(rejection_text(call("pair_ombrel_member", bad)), refused);
    // Exactly 128 bytes is the longest id accepted. This call also stores a selection, which has
    // to be deleted before the unscoped case below.
    EXPECT_EQ(answer_of(call("pair_ombrel_member", std::string(128, 'a')))["includedMemberIds"][0].get<std::string>().size(),
              128u);

    // Unscoped with imported members a, b and c: unpair starts from all of them.
    ASSERT_TRUE(workspace.db().execute("DELETE FROM ombrel_agent_export_scope"));
    // The members arrive as c, a, b, so the sorted result below can't come from import order.
    ASSERT_TRUE(harness.call("import_ombrel_sync_payload",
                             R"({"payload":{"agents":[{"id":"c","name":"C"},{"id":"a","name":"A"},{"id":"b","name":"B"}]}})")
                    .is_error == false);
    // The blanks are trimmed before matching, so b is removed from a, b and c, leaving a and c.
    // The removal also turns the selection into a scoped one.
    auto selection = answer_of(call("unpair_ombrel_member", "  b  "));
    EXPECT_EQ(selection["includedMemberIds"], nlohmann::ordered_json::parse(R"(["a","c"])"));
    EXPECT_EQ(selection["scoped"], true);
    // Twenty characters is the length of a UTC time to the second, such as 2026-01-01T00:00:00Z.
    EXPECT_EQ(selection["updatedAt"].get<std::string>().size(), 20u);
    // Now that a selection is stored, pairing adds to it. The id d was never imported, so an id
    // need not belong to a known member.
    selection = answer_of(call("pair_ombrel_member", "d"));
    EXPECT_EQ(selection["includedMemberIds"], nlohmann::ordered_json::parse(R"(["a","c","d"])"));
    EXPECT_EQ(answer_of(harness.call("read_ombrel_member_export_selection"))["includedMemberIds"],
              selection["includedMemberIds"]);

    // Pairing from the unscoped state starts from an empty list, unlike unpairing: a, b and c are
    // still imported, yet only agent-1 ends up selected.
    ASSERT_TRUE(workspace.db().execute("DELETE FROM ombrel_agent_export_scope"));
    EXPECT_EQ(answer_of(call("pair_ombrel_member", " agent-1 "))["includedMemberIds"],
              nlohmann::ordered_json::parse(R"(["agent-1"])"));

    // Unreadable stored JSON must stop the changing commands as well as the read; treating it as
    // empty would silently overwrite the selection. Only the start of the message is compared,
    // since what follows the colon is the detail of the failure.
    ASSERT_TRUE(workspace.db().execute("UPDATE ombrel_agent_export_scope SET included_agent_ids_json = 'oops'"));
    for (const auto* name : {"pair_ombrel_member", "unpair_ombrel_member"})
        EXPECT_TRUE(rejection_text(call(name, "a")).starts_with("Stored Ombrel member export selection is invalid: "));
    EXPECT_TRUE(rejection_text(harness.call("read_ombrel_member_export_selection"))
                    .starts_with("Stored Ombrel member export selection is invalid: "));
}

// Pairing reads the stored list, adds an id and writes it back. If two calls could interleave
// between read and write, the later write would drop the other's id; ten rounds give that more
// chances to show.
TEST(OmbrelSyncCommands, ConcurrentPairsOfTwoIdsKeepBoth) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(workspace.db().execute("DELETE FROM ombrel_agent_export_scope"));
        std::vector<std::thread> threads;
        for (const auto* id : {"one", "two"})
            threads.emplace_back([&, id] {
                // Each thread opens its own connection, so the calls have to be kept apart by the
                // database and not by sharing one handle. The id is captured by value because the
                // loop variable changes while the thread runs.
                auto db = open_workspace_db(workspace.root()).value();
                EXPECT_TRUE(pair_ombrel_member(db, id).has_value());
            });
        // Both threads must finish before the read. Sorting makes the expected list the same
        // whichever of them wrote first.
        for (auto& thread : threads) thread.join();
        const auto stored = read_ombrel_member_export_selection(workspace.db()).value();
        EXPECT_EQ(stored.included_member_ids, (std::vector<std::string>{"one", "two"})) << round;
    }
}

TEST(OmbrelSyncCommands, PairingReadsRefuseSignedOutAndShowNoPendingSession) {
    testing::AccountWorkspace workspace;
    CommandHarness harness;
    for (const auto* name : {"create_ombrel_pairing_session", "refresh_ombrel_pairing_session",
                             "read_ombrel_pairing_session", "read_ombrel_pairing_device_state"})
        EXPECT_EQ(rejection_text(harness.call(name)), kSignIn) << name;
    // The confirmation is the correct one here, so the missing sign-in is the only reason left to
    // refuse.
    EXPECT_EQ(rejection_text(harness.call("force_repair_ombrel_pairing",
                                          R"({"input":{"deviceId":"device.phone","confirm":"RESET"}})")),
              kSignIn);

    workspace.sign_in(42);
    const auto session = answer_of(harness.call("read_ombrel_pairing_session"));
    EXPECT_EQ(sync_answer_keys(session),
              (std::vector<std::string>{"session", "server", "pairingStatus", "pairedDevices", "updatedAt"}));
    // No session is pending, so that field is null, but the local server is still described.
    EXPECT_TRUE(session["session"].is_null());
    EXPECT_TRUE(session["server"]["localhostUrl"].get<std::string>().starts_with("http://127.0.0.1:")) << session.dump();
    const auto state = answer_of(harness.call("read_ombrel_pairing_device_state"));
    EXPECT_EQ(sync_answer_keys(state), (std::vector<std::string>{"pairingStatus", "pairedDevices", "activePairingSession",
                                                        "pairingServer", "updatedAt"}));
    EXPECT_TRUE(state["activePairingSession"].is_null());
    // Both reads must describe the same server, so a caller may use either one.
    EXPECT_EQ(state["pairingServer"], session["server"]);

    // The confirmation is case-sensitive: lowercase reset is refused even when signed in.
    EXPECT_EQ(rejection_text(harness.call("force_repair_ombrel_pairing",
                                          R"({"input":{"deviceId":"device.phone","confirm":"reset"}})")),
              "Type RESET exactly to revoke this pairing and create a new QR.");
    // Neither the two reads nor the refused repair may create a pairing as a side effect, so the
    // table must still be empty after all of them.
    EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_pairing_bootstraps").value(), 0);
}

}  // namespace
}  // namespace orvel
