// The connected provider as Pellion shows and uses it, through the commands the
// page calls: the "provider" entry of the runtime list and a turn run directly on
// the provider, with the Quarn context the start prepares.
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_account_rows.h"
#include "memory/memory_session_fixture.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_turn_fixture.h"
#include "providers/provider_state.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/provider/provider_credentials.h"
#include "quarn/quarn_command_state.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using nlohmann::json;

// The OS credential store's part: secrets by (service, account), none until stored,
// a missing one answered as the store answers it.
class HeldSecrets final : public ProviderCredentialStore {
public:
    Result<std::string> load(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto found = secrets_.find({std::string(service), std::string(account)});
        if (found != secrets_.end()) return found->second;
        if (service == quarn::kProviderOAuthTokenService) return fail("Saved OAuth token payload is not available.");
        return fail("Unable to load the ORVEL Core provider credential from the OS credential store: No matching "
                    "entry found in secure storage");
    }
    Status store(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        secrets_[{std::string(service), std::string(account)}] = std::string(secret);
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

constexpr const char* kNeedsProvider = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";
constexpr const char* kReconnect =
    "Pellion's connected provider OAuth session is no longer usable. Reconnect it in Settings and try again. No "
    "API-key fallback was attempted.";

class PellionDirectProvider : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.sign_in(42));
        const auto workspace = folder.path() / "workspace";
        runtime = create_pellion_runtime(workspace, memory.state).value();
        ASSERT_TRUE(testing::write_workspace_account(workspace, 42));
        // The Quarn state as the start registers it, with the context it shares reading
        // secrets from the stand-in.
        auto quarn = std::make_shared<QuarnCommandState>();
        quarn->workspace_root = workspace;
        quarn->memory = memory.state;
        // No keyring session here: the workspace's signed-in account stands for it.
        quarn->requires_account_session = false;
        harness.states.manage(runtime);
        harness.states.manage(quarn);
        forget_secrets();
        environment.set("ORVEL_CHATGPT_BACKEND_BASE_URL", server.base_url());
        environment.set("ORVEL_OPENAI_BASE_URL", server.base_url());
    }
    void TearDown() override { EXPECT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience)); }

    // The account's connected provider as Settings leaves it; the secret only when stored.
    void connect(std::string provider, std::string method, std::string status, bool secret_stored) {
        auto db = open_workspace_db(runtime->workspace_root);
        ASSERT_TRUE(db) << db.error();
        auto state = default_provider_state_for_owner(42);
        state.configured = true;
        state.provider = std::move(provider);
        state.method = method;
        state.status = std::move(status);
        state.credential_ref = "vault-ref";
        state.assistant_available = true;
        ASSERT_TRUE(write_provider_state(*db, state));
        if (!secret_stored) return;
        if (method == "oauth")
            ASSERT_TRUE(secrets->store(quarn::kProviderOAuthTokenService, "vault-ref",
                                       json{{"access_token", "strict-access-token-4711"}, {"token_type", "Bearer"}}.dump()));
        else
            ASSERT_TRUE(secrets->store(quarn::kProviderSecretService, "vault-ref", "strict-key-4711"));
    }

    // Secrets the store no longer holds (or holds anew).
    void forget_secrets() {
        secrets = std::make_shared<HeldSecrets>();
        auto state = harness.states.find<QuarnCommandState>();
        auto context = quarn::quarn_runtime_context(*state);
        context.credential_store = secrets;
        state->runtime = std::make_shared<const quarn::QuarnRuntimeContext>(std::move(context));
    }

    json provider_option() {
        auto reply = harness.call("pellion_native_runtime_options", "{}");
        EXPECT_FALSE(reply.is_error) << reply.json;
        if (reply.is_error) return json();
        return json::parse(reply.json).at(0);
    }

    CommandReply turn(const std::optional<std::string>& model) {
        json request{{"conversationId", "conv-1"},
                     {"messages", {{{"role", "user"}, {"content", "Say hello"}}}},
                     {"runtimeId", "provider"}};
        if (model) request["modelId"] = *model;
        return harness.call("pellion_native_turn", request.dump());
    }

    testing::TempFolder folder{"pellion-direct-provider"};
    testing::ScopedEnvironment environment;
    testing::MemorySessionFixture memory;
    std::shared_ptr<HeldSecrets> secrets = std::make_shared<HeldSecrets>();
    testing::StrictProviderServer server{testing::ProviderApi::chatgpt_responses};
    std::shared_ptr<PellionRuntime> runtime;
    testing::CommandHarness harness;
};

// Every field of the entry, for each state of the connection; ready only after the
// live check loads the credential, the default model the stored one with its OAuth remap.
TEST_F(PellionDirectProvider, TheRuntimeListsProviderEntryNamesTheConnectionAsTheLiveCheckFindsIt) {
    const std::string fix = "Open Settings > AI Provider and connect the provider again.";
    const std::string verify = "Return to Pellion and refresh runtime availability.";
    auto expected = [&](std::string label, bool installed, bool ready, std::string state, std::string detail,
                        std::string model, std::string model_label) {
        return json{{"id", "provider"},         {"label", label},       {"installed", installed},
                    {"signedIn", ready},        {"executionAvailable", true}, {"ready", ready},
                    {"state", state},           {"detail", detail},     {"fixCommand", fix},
                    {"verifyCommand", verify},  {"modelId", model},     {"modelLabel", model_label}};
    };
    EXPECT_EQ(provider_option(), expected("Connected provider", false, false, "not-configured", kNeedsProvider,
                                          "openai/gpt-4.1-mini", "openai/gpt-4.1-mini"));

    struct Case {
        std::string what, provider, method, status;
        bool secret_stored;
        json option;
    };
    const Case cases[] = {
        {"an OAuth session whose token loads", "OpenAI", "oauth", "oauth_connected", true,
         expected("OpenAI", true, true, "ready", "Pellion can run directly on OpenAI.", "gpt-5.6-luna",
                  "GPT-5.6 Luna")},
        {"an OAuth session whose token is gone", "OpenAI", "oauth", "oauth_connected", false,
         expected("OpenAI", true, false, "reconnect-required", kReconnect, "gpt-5.6-luna", "GPT-5.6 Luna")},
        {"an API key that loads", "OpenAI", "api_key", "verified", true,
         expected("OpenAI", true, true, "ready", "Pellion can run directly on OpenAI.", "openai/gpt-4.1-mini",
                  "openai/gpt-4.1-mini")},
        {"an API key that is gone", "OpenAI", "api_key", "verified", false,
         expected("OpenAI", true, false, "not-configured", kNeedsProvider, "openai/gpt-4.1-mini",
                  "openai/gpt-4.1-mini")},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        forget_secrets();
        connect(each.provider, each.method, each.status, each.secret_stored);
        EXPECT_EQ(provider_option(), each.option);
    }
}

// The turn runs on the model the entry names unless the page asks for another the
// provider offers; one it does not offer is refused before anything is sent.
TEST_F(PellionDirectProvider, ATurnRunsOnTheDefaultOrAnOfferedModelAndRefusesAnother) {
    connect("OpenAI", "oauth", "oauth_connected", true);
    auto ran = turn(std::nullopt);
    ASSERT_FALSE(ran.is_error) << ran.json;
    ran = turn(" gpt-5.6-terra ");
    ASSERT_FALSE(ran.is_error) << ran.json;
    for (const auto& refusal : server.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    auto bodies = server.accepted_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["model"], "gpt-5.6-luna");
    EXPECT_EQ(bodies[1]["model"], "gpt-5.6-terra");

    EXPECT_EQ(testing::rejection_text(turn("gpt-9")),
              "'gpt-9' is not available for OpenAI with oauth authentication. Choose a listed model, or enable "
              "Advanced custom model ID to save an unlisted model.");
    EXPECT_EQ(server.accepted_bodies().size(), 2u);

    // A token that no longer loads is the OAuth sentence, with nothing sent.
    forget_secrets();
    EXPECT_EQ(testing::rejection_text(turn(std::nullopt)), kReconnect);
    EXPECT_EQ(server.accepted_bodies().size(), 2u);
}

}  // namespace
}  // namespace orvel
