#include <gtest/gtest.h>

#include "provider_setup/provider_disconnect.h"
#include "provider_setup/provider_setup.h"
#include "provider_setup/provider_verification.h"
#include "providers/provider_test_workspace.h"
#include "quarn/model_catalog/quarn_model_catalog.h"

namespace orvel {
namespace {

using testing::LoopbackResponse;
using testing::ProviderWorkspace;

struct Family {
    const char* provider;
    const char* path;
    const char* query;
    const char* secret_header;
    const char* secret_prefix;
};

constexpr Family families[] = {
    {"OpenAI", "/v1/models", "", "authorization", "Bearer "},
    {"OpenRouter", "/api/v1/models", "", "authorization", "Bearer "},
    {"xAI", "/v1/models", "", "authorization", "Bearer "},
    {"Anthropic", "/v1/models", "limit=1", "x-api-key", ""},
    {"Google", "/v1beta/models", "", "x-goog-api-key", ""},
};

const std::string kKey = "sk-verify-0123456789abcdef-KEY";

void save_key(const std::string& provider) {
    ProviderInput input;
    input.provider = provider;
    input.method = "api_key";
    input.api_key = kKey;
    ASSERT_TRUE(save_provider_setup(input));
}

// The provider's whole built-in list, each entry tagged with the check's method.
void expect_builtin_models(const std::vector<ProviderModelOption>& models, const std::string& provider,
                           const std::string& method) {
    const auto builtin = quarn::list_builtin_provider_models(provider);
    ASSERT_FALSE(builtin.empty());
    ASSERT_EQ(models.size(), builtin.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(models[i].model_id);
        EXPECT_EQ(models[i].model_id, builtin[i].model_id);
        EXPECT_EQ(models[i].source, "static");
        EXPECT_EQ(models[i].is_default, builtin[i].is_default);
        EXPECT_TRUE(models[i].execution_ready);
        EXPECT_EQ(models[i].supported_auth_modes, std::vector<std::string>{method});
    }
}

TEST(VerifyQuarnProvider, EachFamilySucceedsWithItsDiscoveredModels) {
    for (const auto& family : families) {
        ProviderWorkspace workspace;
        workspace.sign_in(7);
        save_key(family.provider);
        workspace.stub.on("GET", family.path,
                          LoopbackResponse::json(200, R"({"data":[{"id":"models/m-1","display_name":"Model One"},
                                                                  {"id":"m-2"},{"id":7,"name":"skipped"}]})"));
        auto result = verify_quarn_provider();
        ASSERT_TRUE(result) << family.provider << ": " << result.error();
        EXPECT_TRUE(result->ok) << family.provider << ": " << result->message;
        EXPECT_EQ(result->status, "verified");
        ASSERT_EQ(result->models.size(), 2u) << family.provider;
        EXPECT_EQ(result->models[0].model_id, "m-1");
        EXPECT_EQ(result->models[0].label, "Model One");
        EXPECT_EQ(result->models[1].label, "m-2");
        EXPECT_EQ(result->models[0].supported_auth_modes, std::vector<std::string>{"api_key"});
        // Only what the provider listed is a network model, and none of them is a default.
        for (const auto& model : result->models) {
            EXPECT_EQ(model.source, "network") << model.model_id;
            EXPECT_FALSE(model.is_default) << model.model_id;
        }
        EXPECT_NE(result->message.find("with 2 usable models"), std::string::npos) << result->message;

        auto requests = workspace.stub.requests();
        ASSERT_EQ(requests.size(), 1u) << family.provider;
        EXPECT_EQ(requests[0].query, family.query);
        EXPECT_EQ(requests[0].header(family.secret_header), std::string(family.secret_prefix) + kKey);
        EXPECT_EQ(requests[0].header("user-agent"), "ORVEL-OS/0.1");
        EXPECT_EQ(requests[0].target.find(kKey), std::string::npos) << "the key never goes in the URL";
        if (std::string(family.provider) == "OpenRouter") {
            EXPECT_EQ(requests[0].header("x-title"), "ORVEL OS");
            EXPECT_TRUE(requests[0].header("http-referer"));
        }
        if (std::string(family.provider) == "Anthropic") {
            EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
        }

        auto stored = workspace.stored(7);
        EXPECT_EQ(stored.status, "verified");
        EXPECT_TRUE(stored.assistant_available);
        EXPECT_FALSE(stored.oauth_error);
        EXPECT_EQ(stored.state_revision, 2);
        EXPECT_EQ(workspace.receipt_count("Verify ORVEL Core Provider"), 1);
        // What the provider reported replaces the account's model cache.
        EXPECT_EQ(workspace.db()
                      .query_scalar<std::string>("SELECT group_concat(model_id || '=' || label, ' ') FROM (SELECT * "
                                                 "FROM quarn_provider_models WHERE owner_account_ref = 'account.7' "
                                                 "AND auth_mode = 'api_key' ORDER BY model_id)")
                      .value(),
                  "m-1=Model One m-2=m-2")
            << family.provider;
    }
}

struct FailureCase {
    const char* name;
    int status;
    std::string body;
    bool has_detail;
};

TEST(VerifyQuarnProvider, FailuresAreRecordedWithARedactedDetailAndNeverTheKey) {
    const FailureCase cases[] = {
        {"401 echoing the key", 401,
         R"({"error":{"message":"Incorrect API key provided: )" + kKey + R"(. Bearer abc.def"}})", true},
        {"empty model list", 200, R"({"data":[]})", false},
        {"streamed error line", 500,
         "event: error\ndata: {\"type\":\"x\"}\ndata: {\"response\":{\"error\":{\"message\":\"denied for " + kKey +
             "\"}}}\n\n",
         true},
    };
    for (const auto& family : families) {
        for (const auto& c : cases) {
            ProviderWorkspace workspace;
            workspace.sign_in(7);
            save_key(family.provider);
            workspace.stub.on("GET", family.path, LoopbackResponse::text(c.status, c.body));
            auto result = verify_quarn_provider();
            ASSERT_TRUE(result) << family.provider << " " << c.name << ": " << result.error();
            EXPECT_FALSE(result->ok);
            EXPECT_EQ(result->status, "stored_unverified");
            EXPECT_EQ(result->message.find("sk-verify"), std::string::npos) << result->message;
            EXPECT_EQ(result->message.find("abc.def"), std::string::npos) << result->message;
            EXPECT_NE(result->message.find("HTTP " + std::to_string(c.status) + "."), std::string::npos)
                << result->message;
            EXPECT_EQ(result->message.find("Provider detail: ") != std::string::npos, c.has_detail)
                << family.provider << " " << c.name << ": " << result->message;
            EXPECT_TRUE(result->message.ends_with("remains unavailable.")) << result->message;

            auto stored = workspace.stored(7);
            EXPECT_EQ(stored.status, "stored_unverified");
            EXPECT_FALSE(stored.assistant_available);
            EXPECT_EQ(stored.oauth_error, result->message);
            auto proof = workspace.db()
                             .query_scalar<std::string>(
                                 "SELECT proof FROM receipts WHERE action = 'Verify ORVEL Core Provider'")
                             .value();
            EXPECT_EQ(proof, "account_ref=account.7\nlive_check=true\nmodel_count=0\nraw_secrets_logged=false");
        }
    }
}

TEST(VerifyQuarnProvider, GenericFailureNamesTheCatalogAndStatus) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    save_key("xAI");
    workspace.stub.on("GET", "/v1/models", LoopbackResponse::json(200, R"({"data":[]})"));
    auto result = verify_quarn_provider().value();
    EXPECT_EQ(result.message, "Provider live verification failed against xAI API model catalog (" +
                                  workspace.stub.base_url() + "/v1/models) with HTTP 200. ORVEL Core remains "
                                                              "unavailable.");
}

TEST(VerifyQuarnProvider, ADisconnectCommittedMidFlightFailsTheCheck) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    save_key("OpenAI");
    workspace.stub.on("GET", "/v1/models", [](const testing::RecordedRequest&) {
        EXPECT_TRUE(disconnect_provider());
        return LoopbackResponse::json(200, R"({"data":[{"id":"gpt-x"}]})");
    });
    auto result = verify_quarn_provider();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kProviderStateChanged);
    EXPECT_EQ(workspace.stored(7).status, "not_configured");
    EXPECT_EQ(workspace.receipt_count("Verify ORVEL Core Provider"), 0);
}

TEST(VerifyQuarnProvider, NoRequestWithoutACredentialOrAKnownEndpoint) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    EXPECT_EQ(verify_quarn_provider().error(), "Connect ORVEL Core with a provider before running a provider check.");

    save_key("Mistral");
    auto unknown = verify_quarn_provider().value();
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message, "Credential is stored, but this provider has no safe live verification endpoint "
                               "configured. ORVEL Core remains unavailable.");

    save_key("OpenAI");
    workspace.credentials().inject_failure(platform::CredentialOperation::load,
                                           {platform::CredentialErrorKind::read_failed, "keyring locked"});
    auto unreadable = verify_quarn_provider().value();
    workspace.credentials().clear_failures();
    EXPECT_EQ(unreadable.message, "Stored provider credential is unavailable or unreadable: Unable to load provider "
                                  "secret from OS credential store: keyring locked Start a new ORVEL Core login.");
    EXPECT_EQ(workspace.stub.request_count(), 0u);
}

TEST(VerifyQuarnProvider, AnUnreachableProviderIsAnIncompleteCheck) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    save_key("Anthropic");
    LoopbackResponse dropped;
    dropped.drop_connection = true;
    workspace.stub.on("GET", "/v1/models", dropped);
    auto result = verify_quarn_provider().value();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with("Live provider verification could not complete: Unable to reach Anthropic "
                                           "API model catalog at "))
        << result.message;
    EXPECT_EQ(result.message.find(kKey), std::string::npos);
    EXPECT_EQ(workspace.stored(7).status, "stored_unverified");
    // The built-in list stands in as what it is: static, with its default, tagged with the method.
    expect_builtin_models(result.models, "Anthropic", "api_key");
}

// A catalog answer that breaks off after its head is a body not read, not a provider not reached.
TEST(VerifyQuarnProvider, AnAnswerCutMidBodyIsAnUnreadResponse) {
    struct Case {
        const char* provider;
        const char* path;
        std::string_view unreachable;
        std::string_view unreadable;
    };
    const Case cases[] = {
        {"Anthropic", "/v1/models", "Unable to reach Anthropic API model catalog at ",
         "Unable to read provider verification response: "},
        {"OpenRouter", "/api/v1/models", "Unable to reach OpenRouter: ", "Unable to read OpenRouter response: "},
    };
    for (const auto& c : cases) {
        ProviderWorkspace workspace;
        workspace.sign_in(7);
        save_key(c.provider);
        LoopbackResponse dropped;
        dropped.drop_connection = true;
        auto broken = LoopbackResponse::json(200, R"({"data":[{"id":"m-1"},{"id":"m-2"}]})");
        broken.cut_body_after = 10;
        const std::string prefix = "Live provider verification could not complete: ";
        workspace.stub.enqueue("GET", c.path, dropped);
        auto unreachable = verify_quarn_provider().value();
        EXPECT_TRUE(unreachable.message.starts_with(prefix + std::string(c.unreachable))) << unreachable.message;
        workspace.stub.enqueue("GET", c.path, broken);
        auto unread = verify_quarn_provider().value();
        EXPECT_FALSE(unread.ok);
        EXPECT_TRUE(unread.message.starts_with(prefix + std::string(c.unreadable))) << unread.message;
        EXPECT_EQ(unread.message.find(kKey), std::string::npos);
    }
}

// The response audience lists no models: the built-in ones are what the check found.
TEST(ProviderVerificationResponse, TheResponseAudienceReportsTheBuiltInModelsAsFound) {
    ProviderState state;
    state.provider = "openai";
    state.method = "oauth";
    const ProviderVerificationTarget target{"https://chatgpt.example/backend-api/codex/responses",
                                            "OpenAI ChatGPT/Codex response audience",
                                            ProviderVerificationKind::response_audience};
    const auto result = evaluate_provider_verification_response(state, "cred-1", target, 200, "event: done\n", "tok");
    EXPECT_TRUE(result.ok);
    expect_builtin_models(result.models, "openai", "oauth");
    const auto json = provider_verification_result_to_json(result);
    std::size_t defaults = 0;
    for (const auto& model : json["models"]) {
        EXPECT_EQ(model["source"], "static");
        if (model["isDefault"] == true) ++defaults;
    }
    EXPECT_EQ(defaults, 1u);
}

}  // namespace
}  // namespace orvel
