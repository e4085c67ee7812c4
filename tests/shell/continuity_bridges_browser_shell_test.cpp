// The memory and agent bridges through the orvel-os executable in its browser
// shell, signed in, with a phone paired over the LAN proxy: a memory record the
// app writes and a change of Quarn's identity reach the phone as "memory" and
// "contacts.agents" events it verifies, an agent the phone pushes shows in the
// messages snapshot, and a pull with nothing changed serves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"

namespace orvel {
namespace {

using testing::BrowserShellApp;

constexpr std::string_view kBridgesHandle = "bridges@example.test";
constexpr std::string_view kBridgesPassword = "pw bridges-shell 8Qm";
constexpr std::string_view kBridgesAccount = "account.47";

TEST(ContinuityBridgesBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    testing::rerun_with_lan_tls("ContinuityBridgesThroughTheApp.*");
}

class ContinuityBridgesThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({47, std::string(kBridgesHandle), std::string(kBridgesPassword), "bridges"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        testing::add_lan_phone_environment(environment_, fake_.path());
    }

    // One value of the app's database, read beside the running app.
    std::optional<std::string> stored(const std::string& sql) {
        return testing::stored_workspace_value(root_.path(), sql);
    }

    // The desktop's stream of a domain ("memory", "agents").
    std::string desktop_stream(std::string_view domain) {
        const auto device = stored("SELECT device_id FROM ombrel_installation_identity");
        EXPECT_TRUE(device);
        return "stream." + std::string(domain) + "." + std::string(kBridgesAccount) + "." + device.value_or("");
    }

    testing::TempFolder root_{"continuity-bridges-shell"};
    testing::TempFolder fake_{"continuity-bridges-tailscale"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

TEST_F(ContinuityBridgesThroughTheApp, MemoryAndAgentChangesReachThePhoneAndItsAgentShows) {
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kBridgesHandle, kBridgesPassword))
        FAIL() << refused->dump() << app.standard_error();
    testing::LanPhone phone(std::string(kBridgesAccount), "device.phone.bridges");
    if (auto refused = phone.pair(app)) FAIL() << *refused << app.standard_error();

    const nlohmann::json mutation = {{"memoryId", nullptr},
                                     {"kind", "preference"},
                                     {"title", "Prefers tea in the morning"},
                                     {"markdown", "Tea, not coffee, before nine."},
                                     {"data", {{"drink", "tea"}}},
                                     {"fieldClassification", "standard"},
                                     {"tags", {"drinks"}},
                                     {"links", nlohmann::json::array()},
                                     {"projectId", nullptr},
                                     {"threadId", nullptr},
                                     {"confidence", 0.85},
                                     {"freshUntil", nullptr},
                                     {"assertionState", "active"},
                                     {"correctionOf", nullptr},
                                     {"tombstone", false},
                                     {"expectedRevision", 0}};
    const auto written = app.call({{"cmd", "write_memory_record"}, {"args", {{"mutation", mutation}}}});
    ASSERT_EQ(written["ok"], true) << written.dump();
    const std::string memory_id = written["value"]["record"]["memoryId"];

    const auto memory_stream = desktop_stream("memory");
    nlohmann::json memory_event;
    auto served = phone.pull_stream_until(memory_stream, [&](const nlohmann::json& event) {
        if (event["payload"]["domain"] == "memory" && event["entityId"] == memory_id) memory_event = event;
        return !memory_event.is_null();
    }, testing::kPatience);
    ASSERT_TRUE(memory_event.is_object()) << served.dump() << app.standard_error();
    EXPECT_EQ(memory_event["payload"]["eventType"], "memory.upserted");
    EXPECT_EQ(memory_event["payload"]["data"]["title"], "Prefers tea in the morning");
    EXPECT_EQ(memory_event["origin"]["product"], "orvel");
    const auto verified = phone.verify_events(served);
    EXPECT_EQ(verified["ok"], true) << verified.dump();

    // Nothing changed since: the next pull of the stream serves nothing.
    const auto again = phone.pull_stream_until(memory_stream, [](const nlohmann::json&) { return false; });
    EXPECT_TRUE(again.empty()) << again.dump();

    // Quarn's identity changed in the app reaches the phone on the agents stream,
    // after the roster the earlier pull already published (Quarn as first set up).
    const auto changed = app.call({{"cmd", "update_quarn_identity"},
                                   {"args",
                                    {{"input",
                                      {{"displayName", "Quarn Tea"},
                                       {"avatarUri", "avatar.teacup"},
                                       {"voice", "warm"},
                                       {"personality", "Brief, and fond of tea."}}}}}});
    ASSERT_EQ(changed["ok"], true) << changed.dump();
    const std::string changed_at = changed["value"]["updatedAt"];
    const auto agents_stream = desktop_stream("agents");
    nlohmann::json first_quarn, changed_quarn;
    served = phone.pull_stream_until(agents_stream, [&](const nlohmann::json& event) {
        if (event["entityId"] != "agent.quarn") return false;
        if (first_quarn.is_null()) first_quarn = event;
        if (event["payload"]["data"]["displayName"] == "Quarn Tea") changed_quarn = event;
        return !changed_quarn.is_null();
    }, testing::kPatience);
    ASSERT_TRUE(changed_quarn.is_object()) << served.dump() << app.standard_error();
    EXPECT_EQ(phone.verify_events(served)["ok"], true) << phone.verify_events(served).dump();
    EXPECT_EQ(first_quarn["payload"]["eventType"], "agent.upserted") << served.dump();
    EXPECT_EQ(first_quarn["revision"], 1);
    EXPECT_EQ(first_quarn["payload"]["data"]["displayName"], "Quarn");
    EXPECT_EQ(changed_quarn["payload"]["domain"], "contacts.agents");
    EXPECT_EQ(changed_quarn["payload"]["eventType"], "agent.customized");
    EXPECT_EQ(changed_quarn["revision"], 2);
    EXPECT_EQ(changed_quarn["streamId"], agents_stream);
    EXPECT_EQ(changed_quarn["occurredAt"], changed_at);
    EXPECT_EQ(changed_quarn["origin"]["product"], "orvel");
    EXPECT_EQ(changed_quarn["payload"]["data"],
              nlohmann::json({{"agentId", "quarn"},
                              {"displayName", "Quarn Tea"},
                              {"runtimeId", "runtime.orvel-native"},
                              {"relationship", "assistant"},
                              {"personality", "Brief, and fond of tea."},
                              {"avatar", "avatar.teacup"},
                              {"voice", "warm"}}));
    // The id names the source state, so a re-export of it could never add a second event.
    EXPECT_EQ(changed_quarn["eventId"],
              "event.orvel.agent." + sha256_hex("quarn:2:agent.customized:" + changed_at).substr(0, 24));

    // An agent set up on the phone, pushed on its own stream as the phone signs
    // it, joins the messages snapshot's roster and the imported agents.
    const nlohmann::json scout = {{"entityId", "agent.scout"},
                                  {"domain", "contacts.agents"},
                                  {"eventType", "agent.upserted"},
                                  {"data",
                                   {{"agentId", "scout"},
                                    {"displayName", "Scout"},
                                    {"runtimeId", "runtime.ombrel-android"},
                                    {"relationship", "assistant"},
                                    {"capabilities", {"messages.read"}}}}};
    const auto pushed = phone.push("push.agent.scout", nlohmann::json::array({scout}));
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump() << app.standard_error();
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 1u) << pushed.body.dump();

    const auto snapshot = app.call({{"cmd", "read_ombrel_messages_snapshot"}});
    ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
    nlohmann::json listed;
    for (const auto& contact : snapshot["value"]["contactsAgents"])
        if (contact["entityId"] == "agent.scout") listed = contact;
    ASSERT_TRUE(listed.is_object()) << snapshot.dump();
    EXPECT_EQ(listed["kind"], "agent");
    EXPECT_EQ(listed["agentId"], "scout");
    EXPECT_EQ(listed["displayName"], "Scout");
    EXPECT_EQ(listed["runtimeId"], "runtime.ombrel-android");
    EXPECT_EQ(stored("SELECT name || ' ' || runtime || ' ' || role || ' ' || source_device_id "
                     "FROM ombrel_imported_agents WHERE owner_account_ref = 'account.47' AND id = 'scout'"),
              "Scout runtime.ombrel-android assistant device.phone.bridges");

    // Nothing changed on the desktop since: the agents stream serves nothing, and
    // the phone's own agent is not sent back to it.
    const auto agents_again = phone.pull_stream_until(agents_stream, [](const nlohmann::json&) { return false; });
    EXPECT_TRUE(agents_again.empty()) << agents_again.dump();

    // The phone renaming Quarn changes the identity inside the push (a second
    // connection would wait on the push's own write lock); the rest of it stays.
    phone.pull_stream_until(phone.stream(), [](const nlohmann::json&) { return false; });
    const nlohmann::json renamed = {{"entityId", "agent.quarn"},
                                    {"domain", "contacts.agents"},
                                    {"eventType", "agent.customized"},
                                    {"revision", 3},
                                    {"data", {{"agentId", "quarn"}, {"displayName", " Quarn Phone "}}}};
    const auto renamed_push = phone.push("push.agent.quarn", nlohmann::json::array({renamed}));
    ASSERT_EQ(renamed_push.status, 202) << renamed_push.body.dump() << app.standard_error();
    const auto runtime = app.call({{"cmd", "read_quarn_runtime_snapshot"}});
    ASSERT_EQ(runtime["ok"], true) << runtime.dump();
    EXPECT_EQ(runtime["value"]["identity"]["displayName"], "Quarn Phone");
    EXPECT_EQ(runtime["value"]["identity"]["personality"], "Brief, and fond of tea.");
    EXPECT_EQ(runtime["value"]["identity"]["voice"], "warm");

    // The renamed identity is the desktop's again: published at most once, then quiet.
    const auto echoed = phone.pull_stream_until(agents_stream, [](const nlohmann::json&) { return false; });
    EXPECT_LE(echoed.size(), 1u) << echoed.dump();
    for (const auto& event : echoed) EXPECT_EQ(event["payload"]["data"]["displayName"], "Quarn Phone");
    const auto quiet = phone.pull_stream_until(agents_stream, [](const nlohmann::json&) { return false; });
    EXPECT_TRUE(quiet.empty()) << quiet.dump();

    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    EXPECT_EQ(app.standard_error().find(kBridgesPassword), std::string::npos);
}

}  // namespace
}  // namespace orvel
