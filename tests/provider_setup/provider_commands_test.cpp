#include <gtest/gtest.h>

#include "commands/fake_command_shell.h"
#include "providers/provider_test_workspace.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::LoopbackResponse;
using testing::ProviderWorkspace;
using testing::resolved;
using testing::rejection_text;

TEST(ProviderCommands, EachAnswersTheRefreshedSnapshotThroughTheDispatcher) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    CommandHarness harness;

    auto saved = resolved(harness.call(
        "save_provider_setup", R"({"input":{"provider":"OpenRouter","method":"api_key","apiKey":"sk-or-cmd-key"}})"));
    EXPECT_EQ(saved["provider"]["status"], "stored_unverified");
    EXPECT_EQ(saved["provider"]["stateRevision"], 1);
    EXPECT_TRUE(saved["provider"]["oauthExpiresAtEpochMs"].is_null());

    workspace.stub.on("GET", "/api/v1/models", LoopbackResponse::json(200, R"({"data":[{"id":"a/b"}]})"));
    auto verified = resolved(harness.call("verify_quarn_provider"));
    EXPECT_EQ(verified["ok"], true);
    EXPECT_EQ(verified["modelCount"], 1);
    EXPECT_EQ(verified["models"][0]["modelId"], "a/b");
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(harness.call("verify_quarn_provider").json);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"provider", "ok", "status", "modelCount", "models", "message",
                                              "checkedAt", "credentialRef"}));

    auto recovered = resolved(harness.call("refresh_provider_recovery_state"));
    EXPECT_EQ(recovered["provider"]["status"], "verified");
    EXPECT_EQ(recovered["provider"]["oauthListenerReady"], false);

    auto skipped = resolved(harness.call("skip_provider_setup"));
    EXPECT_EQ(skipped["provider"]["status"], "skipped");

    auto disconnected = resolved(harness.call("disconnect_provider"));
    EXPECT_EQ(disconnected["provider"]["status"], "not_configured");
    EXPECT_EQ(disconnected["provider"]["ownerAccountId"], 7);
}

TEST(ProviderCommands, ErrorsAreTheOperationsText) {
    ProviderWorkspace workspace;
    CommandHarness harness;
    EXPECT_EQ(rejection_text(harness.call("skip_provider_setup")), kAccountAuthoritySignInRequired);
    workspace.sign_in(7);
    EXPECT_EQ(rejection_text(harness.call("save_provider_setup",
                                          R"({"input":{"provider":"OpenAI","method":"OAuth","apiKey":"k"}})")),
              "Provider method must be api_key or oauth.");
    auto missing = rejection_text(harness.call("save_provider_setup", R"({"input":{"method":"api_key"}})"));
    EXPECT_NE(missing.find("missing field `provider`"), std::string::npos) << missing;
}

}  // namespace
}  // namespace orvel
