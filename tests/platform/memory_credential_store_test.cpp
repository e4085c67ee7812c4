/*
 * Runs the in-memory credential store through the contract the keyring back end is also held to,
 * then checks injected failures and the process-wide accessor that tests can redirect. An injected
 * failure stays in force until it is cleared, so the order of inject, call and clear steps carries
 * the meaning of the second test.
 */
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/credential_store_contract.h"

namespace orvel::platform {
namespace {

TEST(MemoryCredentialStore, KeepsEntriesLikeTheOsStore) {
    MemoryCredentialStore store;
    testing::expect_credential_store_contract(store, "ORVEL_OS_TEST");
    // The contract has to remove what it stored: an entry left behind would show here as a nonzero
    // count.
    EXPECT_EQ(store.entry_count(), 0u);
}

TEST(MemoryCredentialStore, InjectedFailuresStayApartFromMissing) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.store("S", "u", "secret").has_value());

    store.inject_failure(CredentialOperation::load, {CredentialErrorKind::read_failed, "locked"});
    auto load = store.load_if_present("S", "u");
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().kind, CredentialErrorKind::read_failed);
    EXPECT_EQ(load.error().message, "locked");
    // A failed read of a missing entry is still a failure, not "absent".
    EXPECT_FALSE(store.load_if_present("S", "nobody").has_value());

    store.inject_failure(CredentialOperation::store, {CredentialErrorKind::write_failed, "full"});
    store.inject_failure(CredentialOperation::remove, {CredentialErrorKind::delete_failed, "denied"});
    store.inject_failure(CredentialOperation::open, {CredentialErrorKind::store_unavailable, "no bus"});
    EXPECT_EQ(store.store("S", "u", "new").error().kind, CredentialErrorKind::write_failed);
    EXPECT_EQ(store.remove("S", "u").error().kind, CredentialErrorKind::delete_failed);
    EXPECT_EQ(store.open().error().kind, CredentialErrorKind::store_unavailable);

    // Loading is freed first because the read below is the witness that the refused remove left
    // the entry in place too.
    store.clear_failure(CredentialOperation::load);
    EXPECT_EQ(store.load("S", "u").value_or("?"), "secret");  // the failed write changed nothing
    store.clear_failures();
    EXPECT_TRUE(store.open().has_value());
    EXPECT_TRUE(store.remove("S", "u").has_value());
    EXPECT_FALSE(store.contains("S", "u"));
}

TEST(CredentialStoreAccessor, TestStoreReplacesAndRestores) {
    auto before = credential_store();
    ASSERT_NE(before, nullptr);
    {
        auto memory = std::make_shared<MemoryCredentialStore>();
        ScopedCredentialStoreForTesting scope(memory);
        EXPECT_EQ(credential_store(), memory);
        {
            auto inner = std::make_shared<MemoryCredentialStore>();
            // Scopes unwind in reverse order and put back the store they found: inner gives way to
            // memory, then memory to before.
            ScopedCredentialStoreForTesting nested(inner);
            EXPECT_EQ(credential_store(), inner);
        }
        EXPECT_EQ(credential_store(), memory);
    }
    EXPECT_EQ(credential_store(), before);
    // The cast gives null for another type, which pins the default to the Secret Service back end.
    EXPECT_NE(dynamic_cast<SecretServiceCredentialStore*>(credential_store().get()), nullptr);
}

}  // namespace
}  // namespace orvel::platform
