#include <gtest/gtest.h>

#include "provider_setup/provider_setup.h"
#include "providers/provider_test_workspace.h"
#include "snapshot/snapshot_files.h"

namespace orvel {
namespace {

using testing::ProviderWorkspace;

ProviderInput api_key_input(std::string provider, std::string key) {
    ProviderInput input;
    input.provider = std::move(provider);
    input.method = "api_key";
    input.api_key = std::move(key);
    return input;
}

TEST(SaveProviderSetup, ApiKeyGoesToTheCredentialStoreUnderAnAccountScopedReference) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto snapshot = save_provider_setup(api_key_input("  OpenAI ", "  sk-test-one  "));
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto& shown = snapshot->provider;
    EXPECT_EQ(shown.provider, "OpenAI");
    EXPECT_EQ(shown.status, "stored_unverified");
    EXPECT_TRUE(shown.configured);
    EXPECT_FALSE(shown.assistant_available);
    EXPECT_EQ(shown.state_revision, 1);
    ASSERT_TRUE(shown.credential_ref);
    EXPECT_TRUE(shown.credential_ref->starts_with("account:7:provider:openai:secret-")) << *shown.credential_ref;
    EXPECT_EQ(shown.credential_ref->size(), std::string("account:7:provider:openai:secret-").size() + 32);
    EXPECT_EQ(workspace.credentials().load(kProviderSecretService, *shown.credential_ref).value(), "sk-test-one");
    auto proof = workspace.db()
                     .query_scalar<std::string>("SELECT proof FROM receipts WHERE action = 'ORVEL Core Provider Setup'")
                     .value();
    EXPECT_EQ(proof,
              "account_ref=account.7\nmethod=api_key\nsecret_storage=os credential store\nassistant_available=false\n"
              "redirect_uri=not_applicable\nfallback_port_used=false");
}

TEST(SaveProviderSetup, SlugKeepsEveryReplacedCharacter) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto snapshot = save_provider_setup(api_key_input("Grok / xAI", "xai-key"));
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->provider.credential_ref->starts_with("account:7:provider:grok---xai:secret-"));
}

TEST(SaveProviderSetup, ResavingAnApiKeyRemovesTheReplacedSecretAfterTheCommit) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto first = save_provider_setup(api_key_input("OpenAI", "sk-first-key")).value();
    auto second = save_provider_setup(api_key_input("OpenAI", "sk-second-key"));
    ASSERT_TRUE(second) << second.error();
    const auto old_ref = *first.provider.credential_ref;
    const auto new_ref = *second->provider.credential_ref;
    EXPECT_NE(old_ref, new_ref);
    EXPECT_FALSE(workspace.has_secret(old_ref));
    EXPECT_TRUE(workspace.has_secret(new_ref));
    EXPECT_EQ(workspace.cleanup_status(7, old_ref), "cleaned/account_scoped_cleanup_complete");
    EXPECT_EQ(second->provider.state_revision, 2);
    EXPECT_FALSE(second->provider.oauth_error);
}

TEST(SaveProviderSetup, AFailedRemovalOfTheReplacedSecretIsShownAndStaysRecorded) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto first = save_provider_setup(api_key_input("OpenAI", "sk-first-key")).value();
    workspace.credentials().inject_failure(platform::CredentialOperation::remove,
                                           {platform::CredentialErrorKind::delete_failed, "keyring locked"});
    auto second = save_provider_setup(api_key_input("OpenAI", "sk-second-key"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->provider.status, "stored_unverified");
    EXPECT_EQ(second->provider.oauth_error,
              "New provider setup was committed, but prior account-scoped credential cleanup needs attention: Unable "
              "to delete provider secret from OS credential store: keyring locked");
    EXPECT_EQ(workspace.cleanup_status(7, *first.provider.credential_ref),
              "cleanup_failed/account_scoped_cleanup_failed_steps=1");
}

TEST(SaveProviderSetup, RefusalsChangeNothing) {
    ProviderWorkspace workspace;
    struct Case {
        ProviderInput input;
        std::string error;
    };
    auto with_method = [](std::string method) {
        auto input = api_key_input("OpenAI", "sk-x");
        input.method = std::move(method);
        return input;
    };
    const Case cases[] = {
        {api_key_input("   ", "sk-x"), "Choose an AI provider before saving assistant setup."},
        {with_method("OAuth"), "Provider method must be api_key or oauth."},
        {with_method("password"), "Provider method must be api_key or oauth."},
        {api_key_input("OpenAI", "   "), "Enter an API key or choose OAuth setup."},
    };
    // Not signed in: the authority denial comes first for everything but a blank provider.
    EXPECT_EQ(save_provider_setup(api_key_input("OpenAI", "sk-x")).error(), kAccountAuthoritySignInRequired);
    workspace.sign_in(7);
    for (const auto& c : cases) EXPECT_EQ(save_provider_setup(c.input).error(), c.error) << c.input.method;
    EXPECT_EQ(workspace.credentials().entry_count(), 0u);
    EXPECT_EQ(workspace.stored(7).state_revision, 0);
}

TEST(SaveProviderSetup, TheKeyIsInNoTableAndNoFileOfTheWorkspace) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    const std::string key = "sk-live-0123456789-unmistakable-marker";
    ASSERT_TRUE(save_provider_setup(api_key_input("OpenAI", key)));
    ASSERT_TRUE(save_provider_setup(api_key_input("OpenAI", key + "-2")));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace.root())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(testing::read_file_bytes(entry.path()).find("unmistakable-marker"), std::string::npos)
            << entry.path();
    }
    EXPECT_TRUE(std::filesystem::exists(workspace.root() / "system" / "orvel.db-wal"));
    EXPECT_TRUE(std::filesystem::exists(workspace.root() / "vault" / "provider.json"));
    EXPECT_GT(files, 10u);
}

TEST(SkipProviderSetup, SkipsAndRemovesTheReplacedKey) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto saved = save_provider_setup(api_key_input("Anthropic", "sk-ant-key")).value();
    auto skipped = skip_provider_setup();
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->provider.status, "skipped");
    EXPECT_EQ(skipped->provider.provider, "");
    EXPECT_EQ(skipped->provider.owner_account_id, 7);
    EXPECT_EQ(skipped->provider.state_revision, 2);
    EXPECT_FALSE(workspace.has_secret(*saved.provider.credential_ref));
    auto again = skip_provider_setup();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->provider.state_revision, 3);
    EXPECT_EQ(workspace.receipt_count("Skip ORVEL Core Provider Setup"), 2);
    auto target = workspace.db()
                      .query_scalar<std::string>(
                          "SELECT target || '|' || proof FROM receipts WHERE action = 'Skip ORVEL Core Provider Setup' "
                          "LIMIT 1")
                      .value();
    EXPECT_EQ(target, "account.7|provider_owner_preserved=true\nsecret_cleanup=account_scoped");
}

TEST(SkipProviderSetup, RefusedWhileALoginIsPending) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto pending = default_provider_state_for_owner(7);
    pending.provider = "OpenAI";
    pending.method = "oauth";
    pending.status = "oauth_pending";
    pending.credential_ref = "account:7:provider:openai:oauth-pending:abc";
    pending.state_revision = 4;
    ASSERT_TRUE(write_provider_state(workspace.db(), pending));
    EXPECT_EQ(skip_provider_setup().error(),
              "OAuth authorization is in progress. Finish it or reconnect ORVEL Core before continuing.");
    EXPECT_EQ(workspace.stored(7), pending);
}

struct DecodeCase {
    const char* json;
    const char* error;  // nullptr: decodes
};

TEST(ProviderInputDecoding, ReadsTheTenKeys) {
    const DecodeCase cases[] = {
        {R"({"provider":"OpenAI","method":"api_key"})", nullptr},
        {R"({"provider":"OpenAI","method":"api_key","apiKey":null,"extra":5})", nullptr},
        {R"({"Provider":"OpenAI","method":"api_key"})", "missing field `provider`"},
        {R"({})", "missing field `provider`"},
        {R"({"provider":"OpenAI"})", "missing field `method`"},
        {R"({"provider":"OpenAI","method":null})", "invalid type: null, expected a string"},
        {R"({"provider":"OpenAI","method":"oauth","oauthScopes":["a"]})",
         "invalid type: sequence, expected a string or null"},
        {R"(["OpenAI","api_key",null,null,null,null,null,null,null,null])", nullptr},
        {R"(["OpenAI","api_key"])", "invalid length 2, expected struct ProviderInput with 10 elements"},
        {R"("OpenAI")", "invalid type: string \"OpenAI\", expected struct ProviderInput"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_provider_input(nlohmann::json::parse(c.json));
        if (c.error) {
            ASSERT_FALSE(decoded) << c.json;
            EXPECT_EQ(decoded.error(), c.error) << c.json;
        } else {
            EXPECT_TRUE(decoded) << c.json << ": " << decoded.error();
        }
    }
    auto full = decode_provider_input(nlohmann::json::parse(R"({"provider":" X ","method":"api_key","apiKey":"k"})"));
    EXPECT_EQ(full->provider, " X ");
    EXPECT_EQ(full->api_key, "k");
    EXPECT_FALSE(full->label);
}

}  // namespace
}  // namespace orvel
