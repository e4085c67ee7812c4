/*
 * Exercises the life of a data key against the database and credential store that the shared
 * fixture provides. A key has two halves: a row holding its id, account and status, and a
 * credential entry holding its bytes. Creation has to produce both halves or neither, and loading
 * needs a row in a usable status plus a well-formed entry. The tests damage or block one half at a
 * time and check which error comes back and what remains in both places. Later ones follow a
 * prepared key through registration and discarding, and a remembering store through repeated
 * opens.
 */
#include "ombrel/crypto/continuity_data_key.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/base64url.h"
#include "continuity_crypto_fixture.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;
using testing::ContinuityCryptoTest;
using testing::ledger_payload_binding;

using ContinuityDataKeys = ContinuityCryptoTest;

TEST_F(ContinuityDataKeys, TheFirstSealMakesOneActiveKeyAndItsEntry) {
    auto sealed = seal_field_at_rest(connection_, keys_, ledger_payload_binding(), "{}");
    ASSERT_TRUE(sealed) << sealed.error();

    auto row = connection_.query_one(
        "SELECT key_id, keyring_service, keyring_account, algorithm, status, created_at, retired_at "
        "FROM ombrel_continuity_crypto_keys",
        [](const db::Statement& r) {
            // The cells are copied out as text, so the nullable retired_at is folded into "null"
            // or "set"; a fresh key must have no retirement time.
            return std::array{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3),
                              r.column_text(4), r.column_text(5), std::string(r.is_null(6) ? "null" : "set")};
        });
    ASSERT_TRUE(row) << row.error();
    std::smatch id;
    // id[1] captures the 32 hex digits, which the account check below reuses: key id and account
    // must end in the same suffix. The match refers into (*row)[0], so row has to outlive id.
    ASSERT_TRUE(std::regex_match((*row)[0], id, std::regex("dek\\.continuity\\.([0-9a-f]{32})"))) << (*row)[0];
    EXPECT_EQ((*row)[1], "com.vaskerune.orvelos.continuity-data");
    EXPECT_EQ((*row)[2], "continuity-data-" + id[1].str());
    EXPECT_EQ((*row)[3], "AES-256-GCM");
    EXPECT_EQ((*row)[4], "active");
    EXPECT_TRUE(std::regex_match((*row)[5], std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << (*row)[5];
    EXPECT_EQ((*row)[6], "null");
    EXPECT_EQ(key_rows(), 1);

    EXPECT_EQ(credentials_->entry_count(), 1u);
    auto entry = credentials_->load(kContinuityDataKeyService, (*row)[2]);
    ASSERT_TRUE(entry);
    // 32 bytes are 256 bits; at 6 bits a character they need 43 characters without padding, since
    // 42 would hold only 252 bits.
    EXPECT_EQ(entry->size(), 43u);
    auto bytes = base64url_decode(*entry);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);

    // Later seals reuse it.
    ASSERT_TRUE(seal_field_at_rest(connection_, keys_, ledger_payload_binding(), "{}"));
    EXPECT_EQ(key_rows(), 1);
    EXPECT_EQ(credentials_->entry_count(), 1u);
}

// Spoils the entry of one registered key in several ways and asks for the key both as the active
// one and by its id. Both routes must give the same error, and neither may answer by making a new
// key.
TEST_F(ContinuityDataKeys, RefusesKeysItCannotTrust) {
    ASSERT_TRUE(get_or_create_active_data_key(connection_, keys_));
    const std::string account = active_account();
    auto key_id = read_active_data_key_id(connection_);
    // Two separate conditions: the query succeeded, and it found an active row. The double
    // dereference of key_id below depends on both.
    ASSERT_TRUE(key_id && *key_id);

    struct Case {
        const char* name;
        std::optional<std::string> entry;  // nothing: the entry is deleted
        std::string_view expected;
    };
    // An absent entry counts as missing, a malformed one as keyring unavailable. 31 bytes encode
    // to 42 characters and 33 bytes to 44; the padded text also has 44. The asterisks have the
    // right length, 43, but lie outside the base64url alphabet.
    const Case cases[] = {
        {"entry deleted", std::nullopt, kContinuityKeyMissing},
        {"31 bytes", base64url_encode(std::string(31, 'k')), kContinuityKeyringUnavailable},
        {"33 bytes", base64url_encode(std::string(33, 'k')), kContinuityKeyringUnavailable},
        {"padded", base64url_encode(std::string(32, 'k')) + "=", kContinuityKeyringUnavailable},
        {"not base64url", std::string(43, '*'), kContinuityKeyringUnavailable},
    };
    for (const auto& c : cases) {
        if (c.entry)
            ASSERT_TRUE(credentials_->store(kContinuityDataKeyService, account, *c.entry));
        else
            ASSERT_TRUE(credentials_->remove(kContinuityDataKeyService, account));
        auto active = get_or_create_active_data_key(connection_, keys_);
        ASSERT_FALSE(active) << c.name;
        EXPECT_EQ(active.error(), c.expected) << c.name;
        auto loaded = load_data_key(connection_, keys_, **key_id);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), c.expected) << c.name;
        // A key is never replaced: the values it sealed stay recoverable.
        EXPECT_EQ(key_rows(), 1) << c.name;
        // Zero after the deletion and one after each overwrite; two would mean that a second key
        // had been stored.
        EXPECT_LE(credentials_->entry_count(), 1u) << c.name;
    }

    // A failed read says nothing about whether the entry exists, so it must not be reported as a
    // missing key.
    credentials_->inject_failure(CredentialOperation::load, CredentialError{CredentialErrorKind::read_failed, "e"});
    auto unreadable = load_data_key(connection_, keys_, **key_id);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), kContinuityKeyringUnavailable);
    credentials_->clear_failures();

    // This id has the right form but no row, and gives the same error as a row whose entry is
    // gone.
    auto unknown = load_data_key(connection_, keys_, "dek.continuity.00000000000000000000000000000000");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), kContinuityKeyMissing);
}

// The entry stays untouched throughout, so the row's status alone decides the outcome. A retired
// key is reported as missing even though its bytes are still in the store.
TEST_F(ContinuityDataKeys, StatusDecidesWhetherAKeyLoads) {
    auto made = get_or_create_active_data_key(connection_, keys_);
    ASSERT_TRUE(made);
    struct Case {
        const char* status;
        bool loads;
    };
    // Ending on "active" shows that the refusal for "retired" destroyed nothing: the same bytes
    // load again.
    for (const auto c : {Case{"decrypt_only", true}, Case{"retired", false}, Case{"active", true}}) {
        ASSERT_TRUE(connection_.run("UPDATE ombrel_continuity_crypto_keys SET status = ?1", std::string(c.status)));
        auto loaded = load_data_key(connection_, keys_, made->key_id);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.status;
        if (loaded) { EXPECT_EQ(loaded->key, made->key) << c.status; }
        if (!loaded) { EXPECT_EQ(loaded.error(), kContinuityKeyMissing) << c.status; }
    }
}

TEST_F(ContinuityDataKeys, EntryOperations) {
    // Deleting an absent entry succeeds, so cleanup may be repeated. Reading one succeeds too,
    // with an empty optional, which keeps absence apart from a store that failed.
    EXPECT_TRUE(keys_.delete_key("continuity-data-absent"));
    auto absent = keys_.read_key("continuity-data-absent");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    const StoredKey key{1, 2, 3};
    ASSERT_TRUE(keys_.write_key("continuity-data-a", key));
    auto read = keys_.read_key("continuity-data-a");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, key);

    // Whichever operation fails, callers see the one keyring error and not the store's own text,
    // here "no bus".
    for (auto operation : {CredentialOperation::load, CredentialOperation::store, CredentialOperation::remove}) {
        credentials_->inject_failure(operation, CredentialError{CredentialErrorKind::store_unavailable, "no bus"});
        std::string error;
        // read_key yields an optional key while the other two yield a plain status, so both shapes
        // are reduced to an error string before the shared check.
        if (operation == CredentialOperation::load) {
            auto read_again = keys_.read_key("continuity-data-a");
            error = read_again ? "" : read_again.error();
        } else {
            auto outcome = operation == CredentialOperation::store ? keys_.write_key("continuity-data-a", key)
                                                                   : keys_.delete_key("continuity-data-a");
            error = outcome ? "" : outcome.error();
        }
        EXPECT_EQ(error, kContinuityKeyringUnavailable);
        credentials_->clear_failures();
    }
}

// The row and the entry live in different stores with no common transaction, so a failure on
// either side must leave nothing on the other. Each side is made to fail once.
TEST_F(ContinuityDataKeys, AKeyWhoseRowFailsLeavesNoEntry) {
    ASSERT_TRUE(connection_.execute(
        "CREATE TRIGGER refuse_key BEFORE INSERT ON ombrel_continuity_crypto_keys BEGIN SELECT RAISE(ABORT, 'boom'); "
        "END"));
    auto made = get_or_create_active_data_key(connection_, keys_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kContinuityStorageUnavailable);
    EXPECT_EQ(credentials_->entry_count(), 0u);
    EXPECT_EQ(key_rows(), 0);

    // A failed entry write leaves no row either.
    ASSERT_TRUE(connection_.execute("DROP TRIGGER refuse_key"));
    // With the trigger gone the row could be inserted, so the failure comes from the entry alone
    // and the error changes from storage to keyring.
    credentials_->inject_failure(CredentialOperation::store, CredentialError{CredentialErrorKind::write_failed, "e"});
    made = get_or_create_active_data_key(connection_, keys_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kContinuityKeyringUnavailable);
    EXPECT_EQ(key_rows(), 0);
}

TEST_F(ContinuityDataKeys, ASealRefusedForItsAccountMakesNoKey) {
    auto binding = ledger_payload_binding();
    // Near misses of an account reference: a leading zero, the number zero, a capital letter and a
    // trailing space. The check must come before key creation, or refused seals would leave keys
    // behind that protect nothing.
    for (const char* account : {"account.012", "account.0", "Account.7", "account.7 "}) {
        binding.account_ref = account;
        auto sealed = seal_field_at_rest(connection_, keys_, binding, "{}");
        ASSERT_FALSE(sealed) << account;
        EXPECT_EQ(sealed.error(), kContinuityAuthenticationFailed) << account;
    }
    // This binding needs an account, so leaving it out is refused as well.
    binding.account_ref.reset();
    EXPECT_FALSE(seal_field_at_rest(connection_, keys_, binding, "{}"));
    EXPECT_EQ(key_rows(), 0);
    EXPECT_EQ(credentials_->entry_count(), 0u);
}

TEST_F(ContinuityDataKeys, PreparedKeysRegisterAndDiscard) {
    // The two flags are newly_created and retained, in that order: a key just made that nobody has
    // claimed yet.
    PreparedContinuityDataKey prepared{"dek.continuity.0123456789abcdef0123456789abcdef",
                                       "continuity-data-0123456789abcdef0123456789abcdef", true, false};
    // Registration is given no key store, so it writes only the row. The matching entry is written
    // separately further down.
    ASSERT_TRUE(register_prepared_data_key(connection_, prepared));
    EXPECT_EQ(key_rows(), 1);
    EXPECT_EQ(active_account(), prepared.keyring_account);
    // The same active key is nothing to do; another one is refused.
    ASSERT_TRUE(register_prepared_data_key(connection_, prepared));
    EXPECT_EQ(key_rows(), 1);
    PreparedContinuityDataKey other{"dek.continuity.ffffffffffffffffffffffffffffffff",
                                    "continuity-data-ffffffffffffffffffffffffffffffff", true, false};
    auto refused = register_prepared_data_key(connection_, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityKeyMissing);

    const StoredKey bytes{9};
    ASSERT_TRUE(keys_.write_key(prepared.keyring_account, bytes));
    // Discarding removes the entry only when newly_created is true and retained is false. Here the
    // flags are true and true, so it stays; next they are true and false, so it goes and
    // newly_created is cleared; the last call sees false and false and leaves the rewritten entry
    // alone.
    prepared.retained = true;
    discard_unretained_data_key(keys_, prepared);
    EXPECT_TRUE(credentials_->contains(kContinuityDataKeyService, prepared.keyring_account));
    prepared.retained = false;
    discard_unretained_data_key(keys_, prepared);
    EXPECT_FALSE(credentials_->contains(kContinuityDataKeyService, prepared.keyring_account));
    EXPECT_FALSE(prepared.newly_created);

    // A key found in the store, not made by the preparation, is never removed.
    ASSERT_TRUE(keys_.write_key(prepared.keyring_account, bytes));
    discard_unretained_data_key(keys_, prepared);
    EXPECT_TRUE(credentials_->contains(kContinuityDataKeyService, prepared.keyring_account));
}

TEST_F(ContinuityDataKeys, ARememberingStoreReadsEachKeyOnce) {
    // The second argument turns on the memo, which keeps key bytes in this store object after
    // their first use.
    ContinuityDataKeyStore remembering(credentials_, true);
    auto sealed = seal_field_at_rest(connection_, remembering, ledger_payload_binding(), "{\"n\":1}");
    ASSERT_TRUE(sealed) << sealed.error();
    // Once read, the key is known without another read.
    ASSERT_TRUE(open_field_at_rest(connection_, remembering, ledger_payload_binding(), *sealed));
    // From here a load from the credential store would fail, so the three opens can succeed only
    // with remembered bytes.
    credentials_->inject_failure(CredentialOperation::load, CredentialError{CredentialErrorKind::read_failed, "e"});
    for (int i = 0; i < 3; ++i) {
        auto opened = open_field_at_rest(connection_, remembering, ledger_payload_binding(), *sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, "{\"n\":1}");
    }
    // The row is still consulted: a retired key does not open from the memo.
    ASSERT_TRUE(connection_.execute("UPDATE ombrel_continuity_crypto_keys SET status = 'retired'"));
    auto retired = open_field_at_rest(connection_, remembering, ledger_payload_binding(), *sealed);
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error(), kContinuityKeyMissing);
}

TEST_F(ContinuityDataKeys, OneActiveKeyAtATime) {
    ASSERT_TRUE(get_or_create_active_data_key(connection_, keys_));
    // The id and account differ from those of the existing row, so a clash on either cannot be the
    // reason for the refusal.
    auto second = connection_.run(
        "INSERT INTO ombrel_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, status, "
        "created_at) VALUES ('dek.continuity.x', 'com.vaskerune.orvelos.continuity-data', 'continuity-data-x', "
        "'AES-256-GCM', 'active', '2026-01-01T00:00:00Z')");
    EXPECT_FALSE(second);
    // Each fallback is the opposite of the expected answer, so a lookup that fails cannot pass as
    // a result.
    EXPECT_TRUE(continuity_table_exists(connection_, "ombrel_continuity_crypto_keys").value_or(false));
    EXPECT_FALSE(continuity_table_exists(connection_, "ombrel_continuity_crypto_migration_state").value_or(true));
}

}  // namespace
}  // namespace orvel
