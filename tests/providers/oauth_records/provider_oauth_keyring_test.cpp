#include <gtest/gtest.h>

#include <unistd.h>

#include "fixtures/real_keyring_test.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/oauth_records/oauth_records_test_support.h"

namespace orvel {
namespace {

class ProviderOAuthKeyringTest : public testing::RealKeyringTest {
protected:
    void TearDown() override {
        if (store_) {
            (void)store_->remove(kProviderTokenCipherService, "account:" + std::to_string(owner_) + ":provider-oauth");
            (void)store_->remove(kLegacyOAuthTokenService, reference_);
        }
        RealKeyringTest::TearDown();
    }

    // An owner of its own, so the test never touches a real key.
    const std::int64_t owner_ = 900'000'000 + ::getpid();
    const std::string reference_ = oauth_token_credential_ref("openai", owner_, "keyring-test");
    testing::OAuthRecordsWorkspace ws_;
};

TEST_F(ProviderOAuthKeyringTest, KeyLivesInTheKeyringAndLegacyTokenMigratesOnce) {
    ASSERT_TRUE(store_->store(kLegacyOAuthTokenService, reference_, R"({"access_token":"legacy-at"})").has_value());
    EXPECT_EQ(load_sealed_provider_oauth_token(ws_.root(), reference_).value(), R"({"access_token":"legacy-at"})");
    EXPECT_EQ(store_->load_if_present(kLegacyOAuthTokenService, reference_).value(), std::nullopt);
    EXPECT_EQ(ws_.sealed_revision(reference_), 1);

    const auto key = store_->load(kProviderTokenCipherService, "account:" + std::to_string(owner_) + ":provider-oauth");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 43u);
    EXPECT_EQ(ws_.database_bytes().find("legacy-at"), std::string::npos);

    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws_.root(), reference_, R"({"access_token":"fresh"})").has_value());
    EXPECT_EQ(load_sealed_provider_oauth_token(ws_.root(), reference_).value(), R"({"access_token":"fresh"})");
    EXPECT_EQ(ws_.sealed_revision(reference_), 2);
}

}  // namespace
}  // namespace orvel
