// Node agent keys through the orvel-os executable in its browser shell: minted,
// revoked and regenerated through the IPC as the front end does it, presented
// with curl to the paired-device listener on 127.0.0.1, the secrets checked in a
// GNOME Keyring of the test's own with `secret-tool`, and the key texts looked
// for in the database, its WAL and the app's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "platform/process.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHandle = "nodes@example.test";
constexpr std::string_view kPassword = "pw node-shell 4Hd";

std::string node_secret_lookup(const std::string& locator) {
    auto result =
        platform::run_process({.argv = {"secret-tool", "lookup", "service", "ORVEL_OS_NODE_AGENT_KEY", "user", locator},
                               .timeout = std::chrono::seconds(20)});
    return result ? result->standard_output : "<" + result.error() + ">";
}

struct CurlAnswer {
    int status = 0;
    std::string body;
};

CurlAnswer curl_node_health(std::uint16_t port, const std::string& key) {
    auto ran = platform::run_process(
        {.argv = {"curl", "-s", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}", "-H",
                  "Authorization: Bearer " + key, "http://127.0.0.1:" + std::to_string(port) + "/v1/node/health"},
         .timeout = std::chrono::seconds(20)});
    if (!ran) return {0, ran.error()};
    const auto& out = ran->standard_output;
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {0, out};
    return {std::atoi(out.substr(cut + 1).c_str()), out.substr(0, cut)};
}

class NodeAgentKeysThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({58, std::string(kHandle), std::string(kPassword), "nodes"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    fs::path workspace() const { return root_.path() / "workspace"; }
    WorkspaceDatabase db() { return open_workspace_db(workspace()).value(); }

    nlohmann::json intent() {
        return db()
            .query_one("SELECT active_account_ref, authority_revision FROM ombrel_account_authority",
                       [](const db::Statement& row) {
                           return nlohmann::json{{"expectedAccountRef", row.column_text(0)},
                                                 {"expectedAuthorityRevision", row.column_int64(1)}};
                       })
            .value();
    }

    std::string locator(const std::string& key_id) {
        return db()
            .query_scalar<std::string>("SELECT secret_ref FROM vault_agent_keys WHERE key_id = ?1", key_id)
            .value();
    }

    testing::TempFolder root_{"node-key-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(NodeAgentKeysThroughTheApp, MintedKeyServesUntilRevokedAndRegenerationReplacesIt) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    app.call({{"cmd", "bootstrap_workspace"}});
    auto signed_in =
        app.call({{"cmd", "sign_in_account"}, {"args", {{"input", {{"handle", kHandle}, {"password", kPassword}}}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app.standard_error();
    const auto base = intent();
    auto call = [&](std::string_view command, nlohmann::json fields) {
        auto input = base;
        for (const auto& [key, value] : fields.items()) input[key] = value;
        return app.call({{"cmd", command}, {"args", {{"input", input}}}});
    };
    auto value_of = [&](std::string_view command, nlohmann::json fields) {
        auto answer = call(command, std::move(fields));
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
        return answer["value"];
    };

    EXPECT_EQ(call("mint_node_agent_key", {{"requestId", "request-node-mint"},
                                           {"agentId", "scout"},
                                           {"label", "Scout"},
                                           {"scopes", {"node:health"}}})["error"],
              "vault_locked_unlock_to_manage");
    value_of("unlock_api_vault", {});
    const nlohmann::json mint_fields = {
        {"requestId", "request-node-mint"}, {"agentId", "scout"}, {"label", "Scout"}, {"scopes", {"node:health"}}};
    auto minted = value_of("mint_node_agent_key", mint_fields);
    ASSERT_TRUE(minted["revealedKey"].is_string()) << minted.dump();
    const std::string first_key = minted["revealedKey"];
    EXPECT_EQ(first_key.size(), 54u);
    const std::string key_id = minted["entry"]["keyId"];
    EXPECT_EQ(node_secret_lookup(locator(key_id)), first_key);

    auto replayed = value_of("mint_node_agent_key", mint_fields);
    EXPECT_EQ(replayed["idempotent"], true);
    EXPECT_FALSE(replayed.contains("revealedKey")) << replayed.dump();
    EXPECT_EQ(replayed["receiptId"], minted["receiptId"]);

    const auto readiness = app.call({{"cmd", "read_ombrel_sync_readiness"}});
    ASSERT_EQ(readiness["ok"], true) << readiness.dump();
    const std::uint16_t server_port = readiness["value"]["pairingServer"]["port"].get<std::uint16_t>();
    ASSERT_NE(server_port, 0) << readiness.dump();

    const auto served = curl_node_health(server_port, first_key);
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(nlohmann::json::parse(served.body, nullptr, false).value("agentId", ""), "scout") << served.body;
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE request_id LIKE "
                                              "'request.node.http.%' AND action = 'node.health' AND key_id = ?1",
                                              key_id)
                  .value(),
              1);

    const auto revoked_locator = locator(key_id);
    auto revoked = value_of("revoke_node_agent_key",
                            {{"requestId", "request-node-revoke"}, {"keyId", key_id}, {"expectedRevision", 1}});
    EXPECT_EQ(revoked["entry"]["state"], "revoked");
    EXPECT_EQ(node_secret_lookup(revoked_locator), "");
    const auto refused = curl_node_health(server_port, first_key);
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("unauthorized_node_key"), std::string::npos) << refused.body;

    auto regenerated = value_of("regenerate_node_agent_key",
                                {{"requestId", "request-node-regenerate"}, {"keyId", key_id}, {"expectedRevision", 2}});
    ASSERT_TRUE(regenerated["revealedKey"].is_string()) << regenerated.dump();
    const std::string second_key = regenerated["revealedKey"];
    EXPECT_EQ(node_secret_lookup(locator(key_id)), second_key);
    EXPECT_NE(curl_node_health(server_port, first_key).body.find("unauthorized_node_key"), std::string::npos);
    EXPECT_EQ(curl_node_health(server_port, second_key).status, 200);

    const auto listed = value_of("list_node_agent_keys", {{"requestId", "request-node-list"}});
    EXPECT_EQ(listed["keys"].size(), 1u);
    EXPECT_EQ(listed["keys"][0]["state"], "active");

    const testing::SecretTraces traces(workspace());
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    for (const auto& key : {first_key, second_key}) EXPECT_EQ(traces.holding(key, app), std::vector<std::string>{});
}

TEST(NodeAgentKeyBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("NodeAgentKeysThroughTheApp.*", "secret-tool curl");
}

}  // namespace
}  // namespace orvel
