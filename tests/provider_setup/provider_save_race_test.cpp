#include <gtest/gtest.h>

#include <functional>

#include "provider_setup/provider_setup.h"
#include "providers/provider_test_workspace.h"

namespace orvel {
namespace {

using testing::ProviderWorkspace;

// Runs a hook once, right after a secret is written: another command landing
// between a save's read and its commit.
class HookedStore final : public platform::CredentialStore {
public:
    explicit HookedStore(platform::MemoryCredentialStore& inner) : inner_(inner) {}
    platform::CredentialStatus open() override { return inner_.open(); }
    platform::CredentialResult<std::string> load(std::string_view service, std::string_view user) override {
        return inner_.load(service, user);
    }
    platform::CredentialStatus store(std::string_view service, std::string_view user,
                                     std::string_view secret) override {
        auto stored = inner_.store(service, user, secret);
        if (auto hook = std::exchange(after_store, {})) hook();
        return stored;
    }
    platform::CredentialStatus remove(std::string_view service, std::string_view user) override {
        return inner_.remove(service, user);
    }
    std::function<void()> after_store;

private:
    platform::MemoryCredentialStore& inner_;
};

TEST(SaveProviderSetup, ALostCommitRemovesItsOwnNewSecretAndKeepsTheWinner) {
    ProviderWorkspace workspace;
    workspace.sign_in(7);
    auto hooked = std::make_shared<HookedStore>(workspace.credentials());
    platform::ScopedCredentialStoreForTesting scope(hooked);
    hooked->after_store = [] { ASSERT_TRUE(skip_provider_setup()); };

    ProviderInput input;
    input.provider = "OpenAI";
    input.method = "api_key";
    input.api_key = "sk-losing-key";
    auto result = save_provider_setup(input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kProviderStateChanged);
    EXPECT_EQ(workspace.stored(7).status, "skipped");
    EXPECT_EQ(workspace.credentials().entry_count(), 0u) << "the losing save's secret is not orphaned";
    EXPECT_EQ(workspace.db().query_scalar<std::string>("SELECT status FROM provider_cleanup_status").value(),
              "cleaned");
}

}  // namespace
}  // namespace orvel
