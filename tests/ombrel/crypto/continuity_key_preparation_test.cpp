/*
 * Checks how a data key is prepared before it has a row in the key table. Preparation reuses the
 * active key if there is one; otherwise it stores a new entry and leaves registration to a later
 * step. It refuses when the active key's entry is gone, when legacy sealed values exist without an
 * active key, or when a new entry does not read back as written. After a refusal the tests compare
 * the entry count, so that no stray key stays behind.
 */
#include "ombrel/crypto/continuity_data_key_preparation.h"

#include <gtest/gtest.h>

#include "continuity_crypto_fixture.h"
#include "ombrel/crypto/protected_column_list.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;
using testing::ContinuityCryptoTest;

class ContinuityKeyPreparation : public ContinuityCryptoTest {
protected:
    void SetUp() override {
        ContinuityCryptoTest::SetUp();
        // The list pairs tables with columns, so a table may come up more than once or exist
        // already; both statements therefore tolerate what is there. The columns are nullable,
        // which lets put fill just one of them.
        for (const auto& [table, column] : kProtectedContinuityColumns) {
            ASSERT_TRUE(connection_.execute("CREATE TABLE IF NOT EXISTS " + std::string(table) +
                                            " (owner_account_ref TEXT)"));
            ASSERT_TRUE(ensure_column(connection_, table, column, "TEXT"));
        }
    }
    void put(std::string_view table, std::string_view column, std::string_view value) {
        // SQL parameters cannot stand for table or column names, so those are joined into the text
        // and only the value is bound.
        ASSERT_TRUE(connection_.run("INSERT INTO " + std::string(table) + " (" + std::string(column) + ") VALUES (?1)",
                                    std::string(value)));
    }
};

TEST_F(ContinuityKeyPreparation, MakesANewKeyOnlyWhereNoSealedValueNeedsAnother) {
    // First run: no key table at all.
    ASSERT_TRUE(connection_.execute("DROP TABLE ombrel_continuity_crypto_keys"));
    auto first = prepare_continuity_data_key(connection_, keys_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->newly_created);
    EXPECT_FALSE(first->retained);
    EXPECT_TRUE(first->key_id.starts_with("dek.continuity."));
    // "dek.continuity." is 15 characters long, so substr(15) leaves the hex suffix that the
    // account shares.
    EXPECT_EQ(first->keyring_account, "continuity-data-" + first->key_id.substr(15));
    EXPECT_TRUE(credentials_->contains(kContinuityDataKeyService, first->keyring_account));
    // Preparation registers nothing, so a second call finds no active key and makes another one
    // with its own id.
    auto second = prepare_continuity_data_key(connection_, keys_);
    ASSERT_TRUE(second);
    EXPECT_NE(second->key_id, first->key_id);

    // An empty table with only account-bound values or plaintext, and values
    // whose prefix differs only in case, needs no earlier key.
    ASSERT_TRUE(ensure_continuity_crypto_key_table(connection_));
    put("ombrel_continuity_ledger", "payload_json", "orvel-field:v3:abc");
    put("ombrel_continuity_messages", "protected_json", "{}");
    // The prefix match must respect case. SQLite's LIKE ignores ASCII case by default and would
    // count this row as legacy.
    put("ombrel_continuity_conflicts", "detail_json", "ORVEL-CONTINUITY:V1:abcdef");
    put("ombrel_continuity_receipts", "receipt_json", "orvel-field:V2:abc");
    // The fallback of -1 keeps a failed count from passing as zero.
    EXPECT_EQ(count_legacy_sealed_values(connection_).value_or(-1), 0);
    EXPECT_TRUE(prepare_continuity_data_key(connection_, keys_));

    // One legacy value without an active key is a missing key.
    put("ombrel_continuity_conflicts", "detail_json", "orvel-continuity:v1:abcdef");
    EXPECT_EQ(count_legacy_sealed_values(connection_).value_or(-1), 1);
    // Earlier preparations left entries of their own, so the refusal is measured against this
    // count and not against zero.
    const auto entries = credentials_->entry_count();
    auto refused = prepare_continuity_data_key(connection_, keys_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityKeyMissing);
    EXPECT_EQ(credentials_->entry_count(), entries);
}

TEST_F(ContinuityKeyPreparation, ReusesTheActiveKeyAndRefusesItsLoss) {
    auto active = get_or_create_active_data_key(connection_, keys_);
    ASSERT_TRUE(active);
    auto prepared = prepare_continuity_data_key(connection_, keys_);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->key_id, active->key_id);
    EXPECT_FALSE(prepared->newly_created);
    // Retained and not newly created: discard_unretained_data_key will leave a reused key in
    // place.
    EXPECT_TRUE(prepared->retained);

    // Only the entry goes and the row still names an active key. A replacement could not open what
    // the lost key sealed, so preparation must refuse, with no new entry and the row kept.
    ASSERT_TRUE(credentials_->remove(kContinuityDataKeyService, active_account()));
    auto missing = prepare_continuity_data_key(connection_, keys_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kContinuityKeyMissing);
    EXPECT_EQ(credentials_->entry_count(), 0u);
    EXPECT_EQ(key_rows(), 1);
}

// A store that keeps other bytes than it was given.
class GarblingCredentialStore final : public platform::CredentialStore {
public:
    platform::CredentialStatus open() override { return inner.open(); }
    platform::CredentialResult<std::string> load(std::string_view s, std::string_view u) override {
        return inner.load(s, u);
    }
    // The substitute has the length and alphabet of a valid 32-byte key, so a format check accepts
    // it; only comparing the bytes read back with those written reveals the change.
    platform::CredentialStatus store(std::string_view s, std::string_view u, std::string_view) override {
        return inner.store(s, u, std::string(43, 'A'));
    }
    platform::CredentialStatus remove(std::string_view s, std::string_view u) override { return inner.remove(s, u); }
    platform::MemoryCredentialStore inner;
};

TEST_F(ContinuityKeyPreparation, ANewKeyThatDoesNotReadBackLeavesNoEntry) {
    auto garbling = std::make_shared<GarblingCredentialStore>();
    // Remembering is switched on deliberately: the read-back has to reach the credential store,
    // because remembered bytes would match and hide the change.
    ContinuityDataKeyStore keys(garbling, true);
    auto refused = prepare_continuity_data_key(connection_, keys);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityKeyringUnavailable);
    EXPECT_EQ(garbling->inner.entry_count(), 0u);

    // Here the entry is stored correctly but cannot be read back. Only loads fail, so the
    // unconfirmed entry can still be removed, and the count must return to zero.
    credentials_->inject_failure(CredentialOperation::load, CredentialError{CredentialErrorKind::read_failed, "e"});
    auto unreadable = prepare_continuity_data_key(connection_, keys_);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), kContinuityKeyringUnavailable);
    credentials_->clear_failures();
    EXPECT_EQ(credentials_->entry_count(), 0u);
}

}  // namespace
}  // namespace orvel
