/*
 * Checks that a failure in the platform's credential store reaches callers of the vault store as
 * one fixed code, with none of the platform's own text. The fixture tests build the vault store on
 * top of an in-memory platform store, inject a failure below and compare the answer of a read,
 * write or delete above. The start-up case runs in a child process and hands its findings back as
 * text on stderr, and one test goes to a real keyring. The last two work on the process-wide set
 * of unlocked owners and reset it before they begin.
 */
#include "vault/vault_secret_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "fixtures/real_keyring_test.h"
#include "vault_test_support.h"
#include "vault/vault_unlock_set.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;

// Members are built in the order they are declared: the in-memory store takes the platform's place
// before make_os_vault_credential_store runs. They go in reverse order, so the vault store ends
// before its folder and the scope.
class VaultSecretStore : public ::testing::Test {
protected:
    std::shared_ptr<platform::MemoryCredentialStore> memory_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStoreForTesting scope_{memory_};
    testing::TempFolder root_{"orvel-vault-store"};
    std::unique_ptr<VaultCredentialStore> owned_ = make_os_vault_credential_store(root_.path());
    VaultCredentialStore& store_ = *owned_;
};

TEST_F(VaultSecretStore, MapsEveryStoreFailureToOneBareCode) {
    struct Case {
        CredentialOperation operation;
        CredentialErrorKind kind;
        std::string expected;
    };
    // A missing entry is judged by operation: a load answers vault_secure_storage_read_failed,
    // while a remove answers ok, since the secret is gone either way. For a load, entry_invalid
    // counts as unavailable and not as a failed read.
    const Case cases[] = {
        {CredentialOperation::store, CredentialErrorKind::write_failed, "vault_secure_storage_write_failed"},
        {CredentialOperation::store, CredentialErrorKind::store_unavailable, "vault_secure_storage_unavailable"},
        {CredentialOperation::load, CredentialErrorKind::missing, "vault_secure_storage_read_failed"},
        {CredentialOperation::load, CredentialErrorKind::read_failed, "vault_secure_storage_read_failed"},
        {CredentialOperation::load, CredentialErrorKind::entry_invalid, "vault_secure_storage_unavailable"},
        {CredentialOperation::remove, CredentialErrorKind::missing, "ok"},
        {CredentialOperation::remove, CredentialErrorKind::delete_failed, "vault_secure_storage_delete_failed"},
        {CredentialOperation::remove, CredentialErrorKind::store_unavailable, "vault_secure_storage_unavailable"},
    };
    for (const auto& c : cases) {
        memory_->clear_failures();
        // The detail text holds something shaped like a key. The comparison below is with the
        // whole answer, so a mapping that appended even part of this text would fail.
        memory_->inject_failure(c.operation, CredentialError{c.kind, "platform detail sk-should-not-leak"});
        Status outcome;
        if (c.operation == CredentialOperation::store) outcome = store_.write_secret("svc", "loc", "secret");
        if (c.operation == CredentialOperation::load) {
            auto read = store_.read_secret("svc", "loc");
            outcome = read ? Status{} : Status(std::unexpected(read.error()));
        }
        if (c.operation == CredentialOperation::remove) outcome = store_.delete_secret("svc", "loc");
        EXPECT_EQ(outcome ? std::string("ok") : outcome.error(), c.expected) << static_cast<int>(c.kind);
    }
}

// Provider OAuth tokens go through the provider's token storage, whose texts are
// for people; the codes must still be the vault's, an unreachable store included.
TEST_F(VaultSecretStore, OAuthTokensAnswerWithTheSameCodes) {
    const std::string service(kProviderOAuthTokenService);
    const std::string locator = "account:4:provider:openai:oauth-token:s";
    ASSERT_TRUE(store_.write_secret(service, locator, R"({"access_token":"at"})").has_value());
    auto text = [](const auto& outcome) { return outcome ? std::string("ok") : outcome.error(); };
    auto run = [&](CredentialOperation operation) {
        if (operation == CredentialOperation::load) return text(store_.read_secret(service, locator));
        if (operation == CredentialOperation::store)
            return text(store_.write_secret(service, locator, R"({"access_token":"new"})"));
        return text(store_.delete_secret(service, locator));
    };
    // The injected operation and the called one are kept apart because a failed open has to
    // surface through a load, a store and a remove alike.
    struct Case {
        CredentialOperation injected;
        CredentialErrorKind kind;
        CredentialOperation called;
        std::string expected;
    };
    const Case cases[] = {
        {CredentialOperation::open, CredentialErrorKind::store_unavailable, CredentialOperation::load,
         "vault_secure_storage_unavailable"},
        {CredentialOperation::open, CredentialErrorKind::store_unavailable, CredentialOperation::store,
         "vault_secure_storage_unavailable"},
        {CredentialOperation::open, CredentialErrorKind::store_unavailable, CredentialOperation::remove,
         "vault_secure_storage_unavailable"},
        {CredentialOperation::load, CredentialErrorKind::read_failed, CredentialOperation::load,
         "vault_secure_storage_read_failed"},
        {CredentialOperation::store, CredentialErrorKind::write_failed, CredentialOperation::store,
         "vault_secure_storage_write_failed"},
        {CredentialOperation::remove, CredentialErrorKind::delete_failed, CredentialOperation::remove,
         "vault_secure_storage_delete_failed"},
    };
    for (const auto& c : cases) {
        // The trace number puts the injected operation before the called one: values 3 and 1 would
        // show as 31. That reads clearly while the called value stays below ten.
        SCOPED_TRACE(static_cast<int>(c.injected) * 10 + static_cast<int>(c.called));
        memory_->clear_failures();
        // Seeded directly in the memory store, and before the injection, because an injected store
        // failure would hit this call too.
        ASSERT_TRUE(memory_->store(service, locator, R"({"access_token":"at"})").has_value());
        memory_->inject_failure(c.injected, CredentialError{c.kind, "platform detail sk-should-not-leak"});
        EXPECT_EQ(run(c.called), c.expected);
    }
    memory_->clear_failures();
    // With no failure injected, an empty locator is still refused, and with the unavailable code
    // instead of the one for a failed read.
    EXPECT_EQ(text(store_.read_secret(service, "")), "vault_secure_storage_unavailable");
}

// The start-up answer is kept for the life of the process, so each case runs in
// a fresh one whose store cannot be opened.
TEST(VaultSecretStoreUnavailable, EveryServiceAnswersAtOnceWithoutTouchingTheStore) {
    // The threadsafe style starts the test binary again for the child, so no earlier test has
    // already fixed the start-up answer there. Inside, the token is stored before the open failure
    // is injected, and the vault store is built last, so it meets the failure from the start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto memory = std::make_shared<platform::MemoryCredentialStore>();
            platform::ScopedCredentialStoreForTesting scope(memory);
            (void)memory->store("ORVEL_OS_PROVIDER_OAUTH_TOKEN", "account:4:provider:openai:oauth-token:s",
                                R"({"access_token":"at"})");
            memory->inject_failure(CredentialOperation::open,
                                   CredentialError{CredentialErrorKind::store_unavailable, "no bus"});
            testing::TempFolder root("orvel-vault-unavailable");
            auto store = make_os_vault_credential_store(root.path());
            std::string outcomes;
            for (std::string_view service : {"ORVEL_OS_PROVIDER_OAUTH_TOKEN", "ORVEL_OS_PROVIDER_SECRET"}) {
                // Two services with three calls each give the six codes that the pattern at the
                // end counts. Both use one locator, so only the service name differs.
                const std::string locator = "account:4:provider:openai:oauth-token:s";
                const auto read = store->read_secret(service, locator);
                const auto written = store->write_secret(service, locator, R"({"access_token":"new"})");
                const auto removed = store->delete_secret(service, locator);
                // The answers are collected in the order read, write, delete. The child exits with
                // 0 whatever it found, so the verdict lies in the stderr text: six codes, then
                // untouched if the old token is still the single entry and the folder is empty.
                for (const auto& error : {read ? std::string("ok") : read.error(),
                                          written ? std::string("ok") : written.error(),
                                          removed ? std::string("ok") : removed.error()})
                    outcomes += error + " ";
            }
            const bool untouched = memory->entry_count() == 1 &&
                                   memory->load("ORVEL_OS_PROVIDER_OAUTH_TOKEN", "account:4:provider:openai:oauth-token:s")
                                           .value_or("") == R"({"access_token":"at"})" &&
                                   std::filesystem::is_empty(root.path());
            std::fprintf(stderr, "%s%s\n", outcomes.c_str(), untouched ? "untouched" : "touched");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^(vault_secure_storage_unavailable ){6}untouched");
}

class VaultSecretStoreKeyring : public testing::RealKeyringTest {};

TEST_F(VaultSecretStoreKeyring, WritesReadsAndDeletesInTheSecretService) {
    if (!scope_) return;
    testing::TempFolder root("orvel-vault-keyring");
    auto owned = make_os_vault_credential_store(root.path());
    auto& store = *owned;
    const std::string locator = "vault.secret.keyring-round-trip";
    ASSERT_TRUE(store.write_secret(kVaultProviderSecretService, locator, "sk-test-round-trip").has_value());
    EXPECT_EQ(store.read_secret(kVaultProviderSecretService, locator).value(), "sk-test-round-trip");
    // An independent client finds it under the same service and locator.
    EXPECT_EQ(testing::secret_tool_lookup(locator), "sk-test-round-trip");
    ASSERT_TRUE(store.delete_secret(kVaultProviderSecretService, locator).has_value());
    // A deleted secret answers with the code the mapping above gives for a missing entry, and a
    // second delete succeeds, so a caller may repeat it.
    EXPECT_EQ(store.read_secret(kVaultProviderSecretService, locator).error(), "vault_secure_storage_read_failed");
    EXPECT_TRUE(store.delete_secret(kVaultProviderSecretService, locator).has_value());
}

TEST(VaultUnlockSet, KeysAreOwnerAndRevisionExactly) {
    reset_vault_unlock_set_for_testing();
    EXPECT_FALSE(is_vault_owner_unlocked("account.42", 7).value());
    ASSERT_TRUE(set_vault_owner_unlocked("account.42", 7, true).has_value());
    // Unlocking twice is allowed and is not counted: the single lock further down undoes both.
    ASSERT_TRUE(set_vault_owner_unlocked("account.42", 7, true).has_value());
    EXPECT_TRUE(is_vault_owner_unlocked("account.42", 7).value());
    // Neighbouring keys must not match. Joining owner and revision without a separator would turn
    // account.4 with 27 and account.42 with 7 into the same account.427, and a prefix test would
    // take 70 for 7.
    EXPECT_FALSE(is_vault_owner_unlocked("account.42", 70).value());
    EXPECT_FALSE(is_vault_owner_unlocked("account.4", 27).value());
    ASSERT_TRUE(set_vault_owner_unlocked("account.42", 7, false).has_value());
    EXPECT_FALSE(is_vault_owner_unlocked("account.42", 7).value());
    EXPECT_TRUE(set_vault_owner_unlocked("account.9", 1, false).has_value());
}

TEST(VaultUnlockSet, ManyThreadsToggleWithoutLosingTheSet) {
    reset_vault_unlock_set_for_testing();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            // Each thread has its own revision as key, so the threads share the set but not an
            // entry. Even rounds unlock and odd ones lock; the last round is 199, so every key has
            // to end up locked.
            for (int round = 0; round < 200; ++round) {
                ASSERT_TRUE(set_vault_owner_unlocked("account.1", i, round % 2 == 0).has_value());
                ASSERT_TRUE(is_vault_owner_unlocked("account.1", i).has_value());
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(is_vault_owner_unlocked("account.1", i).value());
}

}  // namespace
}  // namespace orvel
