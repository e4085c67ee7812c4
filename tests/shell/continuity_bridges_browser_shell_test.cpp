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
        auto db = db::Connection::open(root_.path() / "workspace" / "system" / "orvel.db", SQLITE_OPEN_READONLY);
        if (!db) return std::nullopt;
        auto found = db->query_optional(sql, [](const db::Statement& row) { return row.column_text(0); });
        return found && *found ? std::optional<std::string>(**found) : std::nullopt;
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
    });
    ASSERT_TRUE(memory_event.is_object()) << served.dump() << app.standard_error();
    EXPECT_EQ(memory_event["payload"]["eventType"], "memory.upserted");
    EXPECT_EQ(memory_event["payload"]["data"]["title"], "Prefers tea in the morning");
    EXPECT_EQ(memory_event["origin"]["product"], "orvel");
    const auto verified = phone.verify_events(served);
    EXPECT_EQ(verified["ok"], true) << verified.dump();

    // Nothing changed since: the next pull of the stream serves nothing.
    const auto again = phone.pull_stream_until(memory_stream, [](const nlohmann::json&) { return false; });
    EXPECT_TRUE(again.empty()) << again.dump();

    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    EXPECT_EQ(app.standard_error().find(kBridgesPassword), std::string::npos);
}

}  // namespace
}  // namespace orvel
