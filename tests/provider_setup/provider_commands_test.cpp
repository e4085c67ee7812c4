/*
 * Drives the provider commands by name through a fake command shell and checks the JSON they
 * answer, the stored secrets and the route resolved from the vault. A test signs in account 7 on a
 * ProviderWorkspace and then calls commands on a CommandHarness. The commands act on that
 * workspace's state, so the order of calls is the scenario: save, verify, start a login, cancel or
 * disconnect. HTTP is answered by the workspace's loopback stub or by MockOAuthServer. Two tests
 * compare the route before and during a pending login, since a login that has only been started
 * must not displace a working connection.
 */
#include <gtest/gtest.h>

#include <functional>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "providers/oauth_flow/mock_oauth_server.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_test_workspace.h"
#include "vault/vault_provider_resolution.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::LoopbackResponse;
using testing::ProviderWorkspace;
using testing::resolved;
using testing::rejection_text;

// Walks one account through stored_unverified, verified, skipped and not_configured in a single
// workspace. The steps build on one another, so moving or removing a call changes what the later
// ones see.
TEST(ProviderCommands, EachAnswersTheRefreshedSnapshotThroughTheDispatcher) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    CommandHarness harness;

    auto saved = resolved(harness.call(
        "save_provider_setup", R"({"input":{"provider":"OpenRouter","method":"api_key","apiKey":"sk-or-cmd-key"}})"));
    // Saving does not verify: the key stays stored_unverified until the verify command runs. This
    // is the account's first provider write, hence revision 1, and an API key carries no OAuth
    // expiry, hence the null.
    EXPECT_EQ(saved["provider"]["status"], "stored_unverified");
    EXPECT_EQ(saved["provider"]["stateRevision"], 1);
    EXPECT_TRUE(saved["provider"]["oauthExpiresAtEpochMs"].is_null());

    // The verify command builds its model list from this answer, so the single entry gives
    // modelCount 1 and models[0].modelId "a/b".
    workspace.stub.on("GET", "/api/v1/models", LoopbackResponse::json(200, R"({"data":[{"id":"a/b"}]})"));
    auto verified = resolved(harness.call("verify_quarn_provider"));
    EXPECT_EQ(verified["ok"], true);
    EXPECT_EQ(verified["modelCount"], 1);
    EXPECT_EQ(verified["models"][0]["modelId"], "a/b");
    std::vector<std::string> keys;
    // Parsed as ordered_json because plain nlohmann::json sorts object keys by name, which would
    // hide the order they were sent in. The comparison below therefore pins both the set of
    // top-level keys and their order.
    const auto ordered = nlohmann::ordered_json::parse(harness.call("verify_quarn_provider").json);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"provider", "ok", "status", "modelCount", "models", "message",
                                              "checkedAt", "credentialRef"}));

    // Recovery must leave a verified key as it is. No browser login is under way, so no OAuth
    // listener is reported ready.
    auto recovered = resolved(harness.call("refresh_provider_recovery_state"));
    EXPECT_EQ(recovered["provider"]["status"], "verified");
    EXPECT_EQ(recovered["provider"]["oauthListenerReady"], false);

    auto skipped = resolved(harness.call("skip_provider_setup"));
    EXPECT_EQ(skipped["provider"]["status"], "skipped");

    // A disconnect resets the provider but not its owner: the answer is still account 7's, with
    // nothing configured.
    auto disconnected = resolved(harness.call("disconnect_provider"));
    EXPECT_EQ(disconnected["provider"]["status"], "not_configured");
    EXPECT_EQ(disconnected["provider"]["ownerAccountId"], 7);
}

// A verified key, then a new login started over it (twice, the second over the first):
// until that login connects the key is still what ORVEL Core runs on, and a disconnect
// meanwhile takes everything, the kept key included.
TEST(ProviderCommands, ALoginPendingOverAVerifiedKeyLeavesItTheRouteAndADisconnectTakesItToo) {
    // The login below points at plain loopback URLs of the stub, so the setting has to be in place
    // before that login is saved.
    testing::ScopedEnvironment environment;
    environment.set("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", "1");
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    CommandHarness harness;
    workspace.stub.on("GET", "/api/v1/models", LoopbackResponse::json(200, R"({"data":[{"id":"a/b"}]})"));
    // What Quarn, Pellion and the lanes run on.
    const auto route = [&] {
        // The outer value() unwraps the Result; what is left is an optional, empty when the
        // account has no credential to run on. "account.7" is the reference form of the account
        // signed in above.
        return resolve_vault_provider_credential(workspace.db(), "account.7", std::nullopt).value();
    };

    auto saved = resolved(harness.call(
        "save_provider_setup", R"({"input":{"provider":"OpenRouter","method":"api_key","apiKey":"sk-or-kept-key"}})"));
    const auto key_ref = saved["provider"]["credentialRef"].get<std::string>();
    ASSERT_EQ(resolved(harness.call("verify_quarn_provider"))["ok"], true);
    // Kept as a whole value, so the later comparisons with route() catch a change in any compared
    // part of the credential, not just in its kind or reference.
    const auto served = route();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->credential_kind, "api_key");
    EXPECT_EQ(served->secret_ref, key_ref);

    // Nested pairs that start with a string become JSON objects in nlohmann's initializer lists,
    // so this dumps as {"input":{"provider":"Claude Mock",...}}. The endpoints are given
    // explicitly and both lie on the workspace's stub.
    const auto login = nlohmann::json{{"input",
                                       {{"provider", "Claude Mock"},
                                        {"method", "oauth"},
                                        {"oauthAuthUrl", workspace.stub.base_url() + "/authorize"},
                                        {"oauthTokenUrl", workspace.stub.base_url() + "/token"},
                                        {"oauthClientId", "orvel-test-client"},
                                        {"oauthScopes", "openid"},
                                        {"oauthRedirectUri", "http://127.0.0.1:48213/callback"}}}}
                           .dump();
    // The second pass is the harder one: the state it replaces is already an oauth_pending login
    // rather than the verified key, so the key has to be carried over from one pending login to
    // the next. Losing it there would change route() or delete the secret on pass 2 only.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(resolved(harness.call("save_provider_setup", login))["provider"]["status"], "oauth_pending");
        EXPECT_EQ(route(), served);
        EXPECT_TRUE(workspace.has_secret(key_ref));
    }

    // The current state is the pending login's at this point, so cleaning up just that login would
    // leave the older key behind. The key's secret must be gone, its own cleanup row must say
    // cleaned, and no route may remain.
    EXPECT_EQ(resolved(harness.call("disconnect_provider"))["provider"]["status"], "not_configured");
    EXPECT_FALSE(workspace.has_secret(key_ref));
    EXPECT_EQ(workspace.cleanup_status(7, key_ref), "cleaned/account_scoped_cleanup_complete");
    EXPECT_EQ(route(), std::nullopt);
}

// A new login started over a working connection (a verified key, a connected login, of its own
// provider or another's), twice, the second over the first: while it is pending the provider
// answer the page reads (the command's, and what Settings reads on each visit) says that
// connection still serves ORVEL Core and names it, as the route Quarn, Pellion and the lanes
// resolve does; a cancel gives the connection back as it was, and a disconnect during a later
// login removes the kept connection's secret too.
TEST(ProviderCommands, ALoginPendingOverAWorkingConnectionIsAnsweredAsItsRouteAndACancelGivesItBack) {
    // Shared by the three cases and declared outside the loop, because the login inputs below are
    // built from its base URL. The workspace, harness and environment are made anew for each case.
    testing::MockOAuthServer server;
    // When the mock server reports a problem it cannot serve logins, so the test is skipped with
    // that reason instead of failing.
    if (!server.problem().empty()) GTEST_SKIP() << server.problem();
    const std::string openai_login = R"({"input":{"provider":"OpenAI","method":"oauth"}})";
    const auto other_login = nlohmann::json{{"input",
                                             {{"provider", "Claude Mock"},
                                              {"method", "oauth"},
                                              {"oauthAuthUrl", server.base_url() + "/authorize"},
                                              {"oauthTokenUrl", server.base_url() + "/token"},
                                              {"oauthClientId", "orvel-test-client"},
                                              {"oauthScopes", "openid"},
                                              {"oauthRedirectUri", "http://127.0.0.1:48213/callback"}}}}
                                 .dump();
    // Runs a whole login: the save answers an authorize URL, server.authorize() turns it into a
    // callback as a browser visit would, and complete_provider_oauth takes that callback. The
    // unnamed workspace parameter is there to fit Case::connect.
    const auto connect_openai = [&](CommandHarness& harness, ProviderWorkspace&) {
        const auto started = resolved(harness.call("save_provider_setup", openai_login));
        const auto callback = server.authorize(started["provider"]["oauthAuthUrl"].get<std::string>());
        const auto completed = resolved(
            harness.call("complete_provider_oauth", nlohmann::json{{"input", {{"codeOrCallback", callback}}}}.dump()));
        ASSERT_EQ(completed["provider"]["status"], "oauth_connected");
    };
    // One starting connection and the login started over it. `connect` must leave a working
    // connection behind, `login` is the save input used for each later start, and `kept_route` is
    // the exact object the answers must carry while that login is pending.
    struct Case {
        const char* name;
        std::function<void(CommandHarness&, ProviderWorkspace&)> connect;
        std::string login;
        nlohmann::json kept_route;
    };
    const Case cases[] = {
        {"a verified key",
         [](CommandHarness& harness, ProviderWorkspace& workspace) {
             // The stub has to answer the models request before verify runs; without a successful
             // check the key would not be the working connection this case needs.
             workspace.stub.on("GET", "/api/v1/models", LoopbackResponse::json(200, R"({"data":[{"id":"a/b"}]})"));
             resolved(harness.call("save_provider_setup",
                                   R"({"input":{"provider":"OpenRouter","method":"api_key","apiKey":"sk-or-kept"}})"));
             ASSERT_EQ(resolved(harness.call("verify_quarn_provider"))["ok"], true);
         },
         openai_login, {{"provider", "OpenRouter"}, {"method", "api_key"}}},
        {"a connected login", connect_openai, openai_login, {{"provider", "OpenAI"}, {"method", "oauth"}}},
        {"a connected login, replaced by another provider's", connect_openai, other_login,
         {{"provider", "OpenAI"}, {"method", "oauth"}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        testing::ScopedEnvironment environment;
        environment.set("ORVEL_PROVIDER_OAUTH_ALLOW_LOOPBACK_HTTP", "1");
        // The OpenAI login input names no endpoints, unlike the other one, so the mock server is
        // supplied to it through the environment.
        environment.set("ORVEL_OPENAI_AUTH_BASE_URL", server.base_url());
        ProviderWorkspace workspace;
        workspace.sign_in(7);
        CommandHarness harness;
        const auto route = [&] {
            return resolve_vault_provider_credential(workspace.db(), "account.7", std::nullopt).value();
        };
        // An ASSERT that fails inside `connect` returns from that lambda only, not from the test.
        // The assistantAvailable assertion below stops the case if no working connection came out
        // of it.
        item.connect(harness, workspace);
        const auto before = resolved(harness.call("refresh_provider_recovery_state"))["provider"];
        ASSERT_EQ(before["assistantAvailable"], true);
        // keptRoute belongs to a pending login over a connection. With nothing pending the member
        // is absent altogether, not null, both here and after the cancel.
        ASSERT_FALSE(before.contains("keptRoute"));
        const auto served = route();
        ASSERT_TRUE(served);

        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            const auto started = resolved(harness.call("save_provider_setup", item.login))["provider"];
            ASSERT_EQ(started["status"], "oauth_pending");
            // Asks again through the recovery command, since an answer that is right only in the
            // reply to the save would be lost on the next page visit.
            const auto visited = resolved(harness.call("refresh_provider_recovery_state"))["provider"];
            for (const auto& answer : {started, visited}) {
                EXPECT_EQ(answer["assistantAvailable"], true);
                EXPECT_EQ(answer["keptRoute"], item.kept_route);
            }
            EXPECT_EQ(route(), served);
        }

        const auto cancelled = resolved(harness.call("cancel_provider_oauth"))["provider"];
        // These members must come back exactly as they were before the two starts. The revision is
        // not among them: a cancel is a commit of its own and raises it, as the cancel command
        // test shows with 1 becoming 2.
        for (const char* member : {"configured", "provider", "method", "status", "credentialRef", "assistantAvailable"})
            EXPECT_EQ(cancelled[member], before[member]) << member;
        EXPECT_FALSE(cancelled.contains("keptRoute"));
        EXPECT_EQ(route(), served);

        const auto kept_ref = before["credentialRef"].get<std::string>();
        // The kept connection may be an API key, held in the credential store, or an OAuth token
        // payload, loaded from the workspace root. Checking both places under the same reference
        // lets one lambda serve all three cases.
        const auto kept_secret = [&] {
            return workspace.has_secret(kept_ref) || load_provider_oauth_token_payload(workspace.root(), kept_ref);
        };
        // Confirms that the secret survived the two starts and the cancel. Without this, the check
        // after the disconnect would also pass for a secret that had been lost earlier.
        ASSERT_TRUE(kept_secret());
        // A third login, started after the cancel, so that the disconnect meets a pending login
        // with the connection kept beneath it.
        ASSERT_EQ(resolved(harness.call("save_provider_setup", item.login))["provider"]["status"], "oauth_pending");
        EXPECT_EQ(resolved(harness.call("disconnect_provider"))["provider"]["status"], "not_configured");
        EXPECT_FALSE(kept_secret());
        EXPECT_EQ(route(), std::nullopt);
    }
}

// A rejected command carries the operation's own error text. The first call comes before sign_in
// on purpose, as it must fail for want of an account.
TEST(ProviderCommands, ErrorsAreTheOperationsText) {
    ProviderWorkspace workspace;
    CommandHarness harness;
    EXPECT_EQ(rejection_text(harness.call("skip_provider_setup")), kAccountAuthoritySignInRequired);
    workspace.sign_in(7);
    // Method names are matched with their case: "OAuth" is refused although "oauth" is valid.
    EXPECT_EQ(rejection_text(harness.call("save_provider_setup",
                                          R"({"input":{"provider":"OpenAI","method":"OAuth","apiKey":"k"}})")),
              "Provider method must be api_key or oauth.");
    // Only the part naming the missing field is pinned, so the wording around it may change
    // without breaking the test.
    auto missing = rejection_text(harness.call("save_provider_setup", R"({"input":{"method":"api_key"}})"));
    EXPECT_NE(missing.find("missing field `provider`"), std::string::npos) << missing;
}

}  // namespace
}  // namespace orvel
