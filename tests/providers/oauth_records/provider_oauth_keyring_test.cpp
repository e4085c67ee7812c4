/*
 * Runs the token functions against a real Secret Service keyring and cross-checks the result with
 * the secret-tool command. A token is sealed in the database, moved into the keyring by its first
 * load, renewed and deleted. Since the keyring outlives the process, the fixture uses an unusual
 * owner id and removes its entries itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "fixtures/real_keyring_test.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/oauth_records/oauth_records_test_support.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "platform/process.h"

namespace orvel {
namespace {

// What `secret-tool`, a client that shares no code with ours, finds for the token.
std::string secret_tool_lookup(const std::string& reference) {
    // If the command cannot be run, its error comes back in angle brackets, so the failed
    // comparison shows the reason.
    auto result = platform::run_process({.argv = {"secret-tool", "lookup", "service",
                                                  std::string(kProviderOAuthTokenService), "user", reference},
                                         .timeout = std::chrono::seconds(20)});
    return result ? result->standard_output : "<" + result.error() + ">";
}

class ProviderOAuthKeyringTest : public testing::RealKeyringTest {
protected:
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp failed or skipped, so the store may not exist.
        // Both entries go before the base class tears down, and the results are ignored because
        // the token may already be deleted.
        if (store_) {
            (void)store_->remove(kProviderTokenCipherService, "account:" + std::to_string(owner_) + ":provider-oauth");
            (void)store_->remove(kProviderOAuthTokenService, reference_);
        }
        RealKeyringTest::TearDown();
    }

    // An owner of its own, so the test never touches a real key.
    const std::int64_t owner_ = 900'000'000 + ::getpid();
    // Reads owner_, which must stay declared above it because members are initialised in
    // declaration order. Process 4242, for example, gets owner 900004242.
    const std::string reference_ = oauth_token_credential_ref("openai", owner_, "keyring-test");
    testing::OAuthRecordsWorkspace ws_;
};

// A workspace of an earlier build keeps its sign-in: the sealed token moves
// into the Secret Service, where an independent client finds it.
TEST_F(ProviderOAuthKeyringTest, ASealedTokenMovesIntoTheKeyringOnce) {
    const auto cipher = open_provider_oauth_cipher(owner_);
    ASSERT_TRUE(cipher.has_value()) << cipher.error();
    ASSERT_TRUE(write_sealed_provider_oauth_secret(ws_.root(), owner_, reference_, kOAuthTokenSegment,
                                                   R"({"access_token":"sealed-at"})", *cipher)
                    .has_value());
    const auto key = store_->load(kProviderTokenCipherService, "account:" + std::to_string(owner_) + ":provider-oauth");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 43u);

    // This load does the move: it returns the sealed token, and afterwards the row is gone and the
    // keyring holds the text.
    EXPECT_EQ(load_provider_oauth_token_json(ws_.root(), reference_).value(), R"({"access_token":"sealed-at"})");
    EXPECT_EQ(ws_.sealed_revision(reference_), std::nullopt);
    EXPECT_EQ(secret_tool_lookup(reference_),
              R"({"access_token":"sealed-at"})");

    ASSERT_TRUE(store_refreshed_provider_oauth_token(ws_.root(), reference_, R"({"access_token":"renewed-at-7f3"})").has_value());
    EXPECT_EQ(load_provider_oauth_token_json(ws_.root(), reference_).value(), R"({"access_token":"renewed-at-7f3"})");
    EXPECT_EQ(secret_tool_lookup(reference_),
              R"({"access_token":"renewed-at-7f3"})");
    // Searches the raw database for both tokens. The renewed one was stored only in the keyring,
    // and the first one was in the table only in sealed form, so neither may appear as plain text.
    EXPECT_EQ(ws_.database_bytes().find("renewed-at-7f3"), std::string::npos);
    EXPECT_EQ(ws_.database_bytes().find("sealed-at"), std::string::npos);

    ASSERT_TRUE(delete_provider_oauth_token(ws_.root(), reference_).has_value());
    // A value holding an empty optional means the keyring answered and has no such entry, which a
    // failed read would not prove.
    EXPECT_EQ(store_->load_if_present(kProviderOAuthTokenService, reference_).value(), std::nullopt);
}

}  // namespace
}  // namespace orvel
