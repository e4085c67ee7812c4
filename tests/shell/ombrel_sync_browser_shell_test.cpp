// The sync link through the orvel-os executable in its browser shell, signed in,
// with a phone paired over the LAN proxy and doorbells going to a loopback relay
// that accepts only tokens the fake account service issued: sync-now rings once
// and claims it, a queued reply rings that a message is available, the device
// state lists the paired phone, and the export agrees with its status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/temp_folder.h"
#include "ombrel/doorbell/relay_stand_in.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BrowserShellApp;

constexpr std::string_view kSyncHandle = "sync@example.test";
constexpr std::string_view kSyncPassword = "pw sync-shell 7Qe";

class SyncThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({44, std::string(kSyncHandle), std::string(kSyncPassword), "sync"});
        relay_.accept_tokens_where([this](const std::string& token) { return accounts_.is_live(token); });
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("ORVEL_CONTINUITY_RELAY_URL", relay_.base_url());
        testing::add_lan_phone_environment(environment_, fake_.path());
    }

    std::size_t rings_for(std::string_view reason) {
        std::size_t n = 0;
        for (const auto& request : relay_.server().requests()) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            if (body.is_object() && body.value("reason", "") == reason) ++n;
        }
        return n;
    }

    // Rings happen on a thread of their own once the command's lock is released.
    std::size_t rings_within(std::string_view reason, std::size_t expected) {
        (void)testing::wait_until([&] { return rings_for(reason) >= expected; });
        return rings_for(reason);
    }

    testing::TempFolder root_{"ombrel-sync-shell"};
    testing::TempFolder fake_{"ombrel-sync-tailscale"};
    testing::FakeAccountService accounts_;
    testing::RelayStandIn relay_;
    testing::AppEnvironment environment_;
};

TEST_F(SyncThroughTheApp, APairedPhoneIsRungAndTheExportAgreesWithItsStatus) {
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kSyncHandle, kSyncPassword))
        FAIL() << refused->dump() << app.standard_error();

    auto now = app.call({{"cmd", "trigger_ombrel_sync_now"}});
    ASSERT_EQ(now["ok"], true) << now.dump();
    EXPECT_EQ(now["value"]["paired"], false);
    EXPECT_EQ(now["value"]["message"], "No Ombrel phone is paired. Open Ombrel setup to pair one.");
    EXPECT_EQ(rings_for("sync_requested"), 0u);

    testing::LanPhone phone("account.44", "device.phone.sync");
    if (auto refused = phone.pair(app)) FAIL() << *refused << app.standard_error();
    now = app.call({{"cmd", "trigger_ombrel_sync_now"}});
    ASSERT_EQ(now["ok"], true) << now.dump();
    EXPECT_EQ(now["value"]["paired"], true);
    EXPECT_EQ(now["value"]["attempted"], true);
    EXPECT_EQ(now["value"]["peerAcknowledged"], true);
    EXPECT_EQ(now["value"]["message"],
              "Phone acknowledged the sync request. Signed push/pull receipts determine completion.");
    EXPECT_EQ(rings_within("sync_requested", 1), 1u);
    // The signed-in session's token, as the account service issued it.
    const auto requests = relay_.server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("user-agent"), "ORVEL-OS/0.1");

    const auto devices = app.call({{"cmd", "read_ombrel_pairing_device_state"}});
    ASSERT_EQ(devices["ok"], true) << devices.dump();
    ASSERT_EQ(devices["value"]["pairedDevices"].size(), 1u) << devices.dump();
    EXPECT_EQ(devices["value"]["pairedDevices"][0]["id"], "device.phone.sync");
    EXPECT_TRUE(devices["value"]["activePairingSession"].is_null());

    // A reply queued for the phone's conversation rings that a message is available.
    const auto pushed = phone.push(
        "push.sync", {{{"entityId", "conversation.phone.sync"},
                       {"domain", "conversations.messages"},
                       {"eventType", "conversation.upserted"},
                       {"data", {{"conversationId", "conversation.phone.sync"}, {"participantIds", {phone.device_id()}}}}}});
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump();
    EXPECT_EQ(rings_for("message_available"), 0u);
    const auto queued = app.call({{"cmd", "queue_ombrel_messages_outbound"},
                                  {"args",
                                   {{"input",
                                     {{"conversationId", "conversation.phone.sync"},
                                      {"streamId", phone.stream()},
                                      {"text", "A reply for the phone."},
                                      {"idempotencyKey", "key.sync.reply"}}}}}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    EXPECT_EQ(rings_within("message_available", 1), 1u) << app.standard_error();

    const auto imported = app.call(
        {{"cmd", "import_ombrel_sync_payload"},
         {"args", {{"payload", {{"agents", {{{"id", "a1"}, {"name", "Lead"}}, {{"id", "b2"}, {"name", "Scout"}}}}}}}}});
    ASSERT_EQ(imported["ok"], true) << imported.dump();
    const auto exported = app.call({{"cmd", "export_ombrel_agent_context_folders"}});
    ASSERT_EQ(exported["ok"], true) << exported.dump();
    EXPECT_EQ(exported["value"]["fileCount"], 18);
    EXPECT_EQ(exported["value"]["exists"], true);
    const auto status = app.call({{"cmd", "read_ombrel_export_status"}});
    ASSERT_EQ(status["ok"], true) << status.dump();
    EXPECT_EQ(status["value"]["latestReceipt"], exported["value"]["latestReceipt"]);
    EXPECT_EQ(status["value"]["exportRoot"], (root_.path() / "workspace" / "Ombrel Sync").string());
    EXPECT_TRUE(fs::exists(root_.path() / "workspace" / "Ombrel Sync" / "agents" / "lead" / "profile.json"));
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// What a phone written from the wire format reads through the app: the push
// receipt's protocol members, the refusal of an event signed over other bytes,
// the legacy route's status and receipt id, and another account's artifact
// stream refused on pull.
TEST_F(SyncThroughTheApp, APhoneReadsTheWireContract) {
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kSyncHandle, kSyncPassword))
        FAIL() << refused->dump() << app.standard_error();
    testing::LanPhone phone("account.44", "device.phone.wire");
    if (auto refused = phone.pair(app)) FAIL() << *refused << app.standard_error();

    const auto pushed = phone.push("push.wire", nullptr, 1);
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump();
    EXPECT_EQ(pushed.body["protocolId"], "vaskerune.continuity.sync.v1");
    EXPECT_EQ(pushed.body["version"], 1);
    EXPECT_EQ(pushed.body["messageType"], "pushReceipt");

    const auto forged = phone.push("push.forged", nullptr, 1, {{"signOtherBytes", true}});
    EXPECT_EQ(forged.status, 401) << forged.body.dump();
    EXPECT_EQ(forged.body["code"], "invalid_event_signature");
    EXPECT_EQ(forged.body["error"], "invalid_event_signature: trusted-device event verification failed");

    // A phone of the older generation, paired by an earlier build: its bearer and nonce hashes in its row.
    {
        auto db = open_workspace_db(root_.path() / "workspace").value();
        const nlohmann::json metadata = {{"tokenHash", sha256_hex("legacy-bearer")}, {"nonceHash", sha256_hex("legacy-nonce")}};
        ASSERT_TRUE(db.run("INSERT INTO ombrel_devices (owner_account_ref, id, label, platform, status, metadata_json) "
                           "VALUES ('account.44', 'device.legacy.wire', 'Older phone', 'android', 'paired', ?1)",
                           metadata.dump()));
    }
    const auto legacy = testing::post_through_lan_proxy(
        "/android/sync/state", {{"deviceName", "Older phone"}, {"payload", nlohmann::json::object()}},
        {{"authorization", "Bearer legacy-bearer"}, {"x-ombrel-pairing-nonce", "legacy-nonce"}});
    ASSERT_EQ(legacy.status, 202) << legacy.body.dump();
    EXPECT_EQ(legacy.body["status"], legacy.body["state"]["pairingStatus"]) << legacy.body.dump();
    EXPECT_EQ(legacy.body["status"], "sync_recent");
    ASSERT_TRUE(legacy.body["receiptId"].is_string()) << legacy.body.dump();
    EXPECT_TRUE(legacy.body["receiptId"].get<std::string>().starts_with("orvel-ombrel-sync-")) << legacy.body.dump();
    EXPECT_EQ(legacy.body["redactionPolicy"], "no_raw_secrets");

    const nlohmann::json pull = {
        {"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "pull"},
        {"accountRef", "account.44"}, {"requestId", "pull.other.artifacts"}, {"requestingDeviceId", phone.device_id()},
        {"cursors",
         {{{"streamId", "stream.orvel.artifacts.account.45"}, {"lastSequence", 0}, {"lastEventId", nullptr},
           {"lastHlc", nullptr}, {"opaque", "cursor_start_0000"}}}},
        {"limit", 100}};
    const auto refused = phone.signed_post("/v1/continuity/sync/pull", pull, "pull.other.artifacts");
    EXPECT_EQ(refused.status, 400) << refused.body.dump();
    EXPECT_EQ(refused.body["error"], "artifact_continuity_stream_forbidden: artifact stream belongs to another account");
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST(OmbrelSyncBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    testing::rerun_with_lan_tls("SyncThroughTheApp.*");
}

}  // namespace
}  // namespace orvel
