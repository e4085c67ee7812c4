/*
 * Opens an empty database for each test, creates the key table before the test body runs and
 * offers helpers that read that table. The key store and the test hold the same credential store,
 * so a test can change stored secrets behind the key store.
 */
#pragma once
// A private database with the continuity key table and an in-memory credential
// store, shared by the field protection tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "core/database.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"
#include "platform/credential_store.h"

namespace orvel::testing {

// Compares the whole text, so a message that adds detail after one of these does not count.
inline bool is_continuity_crypto_error(std::string_view text) {
    constexpr std::array texts{kContinuityAuthenticationFailed, kContinuityStorageUnavailable,
                               kContinuityKeyringUnavailable, kContinuityKeyMissing, kContinuityVerificationFailed};
    return std::ranges::find(texts, text) != texts.end();
}

// The binding of a ledger payload with a negative revision, so its sign is exercised.
inline ProtectedFieldBinding ledger_payload_binding() {
    return ProtectedFieldBinding{.account_ref = "account.7", .scope = "continuity", .record_id = "evt.a",
                                 .domain = "memory", .revision = -3, .device_id = "device.x", .field = "payload"};
}

// Takes a copy, so the caller's binding keeps its account. The account becomes absent, not empty.
inline ProtectedFieldBinding without_account(ProtectedFieldBinding binding) {
    binding.account_ref.reset();
    return binding;
}

class ContinuityCryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Connection::open(":memory:");
        ASSERT_TRUE(opened) << opened.error();
        connection_ = std::move(*opened);
        ASSERT_TRUE(ensure_continuity_crypto_key_table(connection_));
    }

    std::int64_t count(std::string_view sql) {
        auto counted = connection_.query_scalar<std::int64_t>(sql);
        EXPECT_TRUE(counted) << counted.error();
        // A failed query gives -1, which no COUNT returns, besides the failure already noted.
        return counted.value_or(-1);
    }
    std::int64_t key_rows() { return count("SELECT COUNT(*) FROM ombrel_continuity_crypto_keys"); }
    std::string active_account() {
        auto account = connection_.query_scalar<std::string>(
            "SELECT keyring_account FROM ombrel_continuity_crypto_keys WHERE status = 'active'");
        return account.value_or("");
    }

    // Must stay above keys_: members are initialised in declaration order, and keys_ is built from
    // this pointer.
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore keys_{credentials_};
    db::Connection connection_;
};

}  // namespace orvel::testing
