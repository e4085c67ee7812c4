/*
 * Checks the database store for sealed OAuth secrets: how writes count revisions, how a sealed row
 * is tied to its reference, owner, kind and key, how deletion behaves, and how entries move there
 * from the credential store. The fixture holds one workspace and the cipher of account 7, and its
 * two helpers pass both to the storage calls. Tests then disturb that shared state from outside,
 * with raw SQL, triggers or injected store failures, and compare exact error texts. Changing the
 * wording of an error therefore breaks tests here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "providers/oauth_records/legacy_provider_oauth_secret.h"
#include "providers/oauth_records/provider_oauth_cipher.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/oauth_records/sealed_provider_oauth_storage.h"
#include "providers/oauth_records/oauth_records_test_support.h"

namespace orvel {
namespace {

using testing::OAuthRecordsWorkspace;

// The number after "account" is the owner, and the oauth-token or oauth-pending part has to agree
// with the segment argument passed beside the reference.
const std::string kToken7 = "account:7:provider:openai:oauth-token:s1";
const std::string kPending7 = "account:7:provider:openai:oauth-pending:s1";

class SealedStorageTest : public ::testing::Test {
protected:
    OAuthRecordsWorkspace ws;
    // Must stay declared after ws: members are built in declaration order, and opening the cipher
    // uses the credential store that the workspace provides.
    MemoryFieldCipher cipher7 = open_provider_oauth_cipher(7).value();

    Status write(const std::string& ref, std::string_view text, std::string_view segment = kOAuthTokenSegment) {
        return write_sealed_provider_oauth_secret(ws.root(), 7, ref, segment, text, cipher7);
    }
    // Absence and failure are separate results: a missing row is a success holding nullopt, while
    // a row that cannot be opened is an error.
    Result<std::optional<std::string>> read(const std::string& ref, std::string_view segment = kOAuthTokenSegment) {
        return read_sealed_provider_oauth_secret(ws.root(), 7, ref, segment, cipher7);
    }
};

// Writing to an existing reference replaces the secret and raises its revision by one, so two
// writes end at revision 2 with the second text readable.
TEST_F(SealedStorageTest, WritesCountRevisionsAndNeverStoreThePlaintext) {
    EXPECT_EQ(read(kToken7).value(), std::nullopt);
    ASSERT_TRUE(write(kToken7, R"({"access_token":"tok-PLAIN-one"})").has_value());
    EXPECT_EQ(ws.sealed_revision(kToken7), 1);
    ASSERT_TRUE(write(kToken7, R"({"access_token":"tok-PLAIN-two"})").has_value());
    EXPECT_EQ(ws.sealed_revision(kToken7), 2);
    EXPECT_EQ(read(kToken7).value(), R"({"access_token":"tok-PLAIN-two"})");

    // The stored labels follow from the reference: "account:7:provider:openai:oauth-token:s1"
    // gives owner 7, provider openai and kind token. Joining the columns with bars lets one
    // comparison cover them.
    auto row = ws.db().query_one(
        "SELECT owner_account_id, provider, secret_kind, algorithm, key_id FROM provider_oauth_sealed_secrets",
        [](const db::Statement& r) {
            return std::to_string(r.column_int64(0)) + "|" + r.column_text(1) + "|" + r.column_text(2) + "|" +
                   r.column_text(3) + "|" + r.column_text(4);
        });
    EXPECT_EQ(row.value(), "7|openai|token|A256GCM|" + cipher7.key_id);
    // Both written texts share the prefix "tok-PLAIN", so one search through the raw bytes covers
    // the current secret and any remains of the overwritten one.
    const auto bytes = ws.database_bytes();
    EXPECT_EQ(bytes.find("tok-PLAIN"), std::string::npos);
    // The key lives only in the credential store.
    EXPECT_TRUE(ws.credentials().contains("ORVEL_OS_PROVIDER_TOKEN_CIPHER", "account:7:provider-oauth"));
}

TEST_F(SealedStorageTest, RevisionAtTheLargestValueRefusesTheNextWriteAndKeepsTheRow) {
    ASSERT_TRUE(write(kToken7, "{}").has_value());
    // The test has written a single row, so the statement needs no WHERE clause. One more than
    // this value does not fit in a signed 64-bit integer.
    ASSERT_TRUE(ws.db().run("UPDATE provider_oauth_sealed_secrets SET revision = ?",
                            std::numeric_limits<std::int64_t>::max()).has_value());
    EXPECT_EQ(write(kToken7, "{\"a\":1}").error(), "Encrypted OAuth storage revision overflowed.");
    EXPECT_EQ(ws.sealed_revision(kToken7), std::numeric_limits<std::int64_t>::max());
}

// The steps build on each other: revision 1 is put back before the envelope is copied, and the
// last step reuses the row that the copy already spoiled.
TEST_F(SealedStorageTest, EditedRevisionCopiedEnvelopeRelabelledKindOrNewKeyFailToOpen) {
    const std::string other = "account:7:provider:openai:oauth-token:s2";
    ASSERT_TRUE(write(kToken7, "one").has_value());
    ASSERT_TRUE(write(other, "two").has_value());

    // The row was sealed at revision 1. Its ciphertext is untouched, but claiming revision 2 is
    // enough to fail authentication, so the revision column cannot be changed without sealing
    // again.
    ASSERT_TRUE(ws.db().run("UPDATE provider_oauth_sealed_secrets SET revision = 2 WHERE credential_id = ?", kToken7)
                    .has_value());
    EXPECT_EQ(read(kToken7).error(), "Unable to decrypt the saved OAuth secret: memory field decryption failed authentication");

    // The envelope of s1 copied onto the row of s2 (same owner, key and revision).
    ASSERT_TRUE(ws.db().run("UPDATE provider_oauth_sealed_secrets SET revision = 1 WHERE credential_id = ?", kToken7)
                    .has_value());
    // Copying the three columns together keeps nonce, ciphertext and hash consistent with each
    // other. What no longer fits is the reference of the row they now sit in.
    ASSERT_TRUE(ws.db().run(R"(UPDATE provider_oauth_sealed_secrets SET
            (nonce, ciphertext, ciphertext_hash) = (SELECT nonce, ciphertext, ciphertext_hash
             FROM provider_oauth_sealed_secrets WHERE credential_id = ?1) WHERE credential_id = ?2)", kToken7, other)
                    .has_value());
    EXPECT_EQ(read(other).error(), "Unable to decrypt the saved OAuth secret: memory field decryption failed authentication");
    EXPECT_EQ(read(kToken7).value(), "one");

    // A changed kind gets its own message instead of the authentication one, because the column is
    // compared with the kind named in the reference.
    ASSERT_TRUE(ws.db().run("UPDATE provider_oauth_sealed_secrets SET secret_kind = 'pending' WHERE credential_id = ?",
                            kToken7).has_value());
    EXPECT_EQ(read(kToken7).error(), "Encrypted OAuth storage secret kind did not match its reference.");

    // With the stored key gone, opening the cipher again yields a different key. The row of s2
    // would fail authentication anyway after the copy above, so the expected text also shows that
    // the key is compared before decryption is tried.
    ASSERT_TRUE(ws.credentials().remove("ORVEL_OS_PROVIDER_TOKEN_CIPHER", "account:7:provider-oauth").has_value());
    auto replaced = open_provider_oauth_cipher(7).value();
    EXPECT_EQ(read_sealed_provider_oauth_secret(ws.root(), 7, other, kOAuthTokenSegment, replaced).error(),
              "Unable to decrypt the saved OAuth secret: memory sealed fields do not match the active cipher key");
}

TEST_F(SealedStorageTest, AnotherOwnersReferenceIsRefusedBeforeTheDatabaseIsOpened) {
    // A root without a database: any attempt to open it would fail differently.
    const auto nowhere = ws.root() / "does-not-exist";
    // This cipher does belong to account 8, which leaves the owner inside the reference, account
    // 7, as the reason for the refusals.
    auto cipher8 = open_provider_oauth_cipher(8).value();
    EXPECT_EQ(write_sealed_provider_oauth_secret(nowhere, 8, kToken7, kOAuthTokenSegment, "x", cipher8).error(),
              "Encrypted OAuth storage refused a credential owned by another account.");
    EXPECT_EQ(read_sealed_provider_oauth_secret(nowhere, 8, kToken7, kOAuthTokenSegment, cipher8).error(),
              "Encrypted OAuth storage refused to read a credential owned by another account.");
    EXPECT_EQ(delete_sealed_provider_oauth_secret(nowhere, 8, kToken7, kOAuthTokenSegment).error(),
              "Encrypted OAuth storage refused to delete a credential owned by another account.");
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    // Here the owner matches, but a token reference is paired with the pending segment, and that
    // is refused before the absent root matters.
    EXPECT_EQ(write_sealed_provider_oauth_secret(nowhere, 7, kToken7, kOAuthPendingSegment, "x", cipher7).error(),
              "OAuth credential reference is not a valid account-bound provider secret.");
}

// Deletion can be repeated: a secret that is already gone counts as deleted, so a cleanup may run
// again after it was interrupted.
TEST_F(SealedStorageTest, DeletingTwiceAndDeletingAMissingLegacyEntrySucceed) {
    ASSERT_TRUE(write(kToken7, "x").has_value());
    EXPECT_TRUE(delete_sealed_provider_oauth_secret(ws.root(), 7, kToken7, kOAuthTokenSegment).has_value());
    EXPECT_TRUE(delete_sealed_provider_oauth_secret(ws.root(), 7, kToken7, kOAuthTokenSegment).has_value());
    EXPECT_EQ(read(kToken7).value(), std::nullopt);
    EXPECT_TRUE(delete_legacy_provider_oauth_secret(kProviderOAuthTokenService, kToken7).has_value());
}

// The first load finds no sealed row, takes the legacy entry, seals it as revision 1 and then
// removes the legacy entry.
TEST_F(SealedStorageTest, LegacyEntryIsMigratedOnceThenDeleted) {
    ASSERT_TRUE(ws.credentials().store(kLegacyOAuthPendingService, kPending7, "legacy-json").has_value());
    EXPECT_EQ(load_provider_oauth_secret_migrating_legacy(ws.root(), kPending7, kOAuthPendingSegment).value(),
              "legacy-json");
    EXPECT_EQ(ws.sealed_revision(kPending7), 1);
    EXPECT_FALSE(ws.credentials().contains(kLegacyOAuthPendingService, kPending7));
    // The legacy entry is gone by now, so the text must come from the sealed row. The revision
    // staying at 1 shows that loading did not write again.
    EXPECT_EQ(load_provider_oauth_secret_migrating_legacy(ws.root(), kPending7, kOAuthPendingSegment).value(),
              "legacy-json");
    EXPECT_EQ(ws.sealed_revision(kPending7), 1);
}

TEST_F(SealedStorageTest, FailedSealedWriteKeepsTheLegacyEntry) {
    ASSERT_TRUE(ws.credentials().store(kLegacyOAuthPendingService, kPending7, "legacy-json").has_value());
    // A trigger needs an existing table, and nothing in this test has written a sealed secret yet,
    // so the table is created by hand.
    ASSERT_TRUE(create_provider_oauth_sealed_secrets_table(ws.db()).has_value());
    ASSERT_TRUE(ws.db().execute("CREATE TRIGGER refuse BEFORE INSERT ON provider_oauth_sealed_secrets "
                                "BEGIN SELECT RAISE(ABORT, 'disk says no'); END").has_value());
    EXPECT_EQ(load_provider_oauth_secret_migrating_legacy(ws.root(), kPending7, kOAuthPendingSegment).error(),
              "Unable to write encrypted OAuth storage: disk says no");
    // After the failed write the legacy entry is the one remaining copy of the secret, so removing
    // it before a successful write would lose the login.
    EXPECT_TRUE(ws.credentials().contains(kLegacyOAuthPendingService, kPending7));
    EXPECT_EQ(ws.sealed_row_count(), 0);
}

// A failed database delete does not stop the legacy cleanup from being tried, and the two messages
// are joined with a space.
TEST_F(SealedStorageTest, DeletionEverywhereJoinsBothFailures) {
    ASSERT_TRUE(write(kToken7, "x").has_value());
    ASSERT_TRUE(ws.db().execute("CREATE TRIGGER refuse BEFORE DELETE ON provider_oauth_sealed_secrets "
                                "BEGIN SELECT RAISE(ABORT, 'locked row'); END").has_value());
    ws.credentials().inject_failure(platform::CredentialOperation::remove,
                                    {platform::CredentialErrorKind::delete_failed, "keyring busy"});
    EXPECT_EQ(delete_provider_oauth_secret_everywhere(ws.root(), 7, kToken7, kOAuthTokenSegment).error(),
              "Unable to delete encrypted OAuth storage: locked row Legacy cleanup also failed: Unable to delete "
              "legacy OAuth secret from OS credential store: keyring busy");
    // The trigger is still in place, so the database error remains, while the legacy cleanup now
    // succeeds and adds nothing to the text.
    ws.credentials().clear_failures();
    EXPECT_EQ(delete_provider_oauth_secret_everywhere(ws.root(), 7, kToken7, kOAuthTokenSegment).error(),
              "Unable to delete encrypted OAuth storage: locked row");
}

TEST(ProviderOAuthCipher, RefusesOwnersBelowOneAndWordsKeyFailures) {
    // No fixture is used here, so the test installs its own in-memory store and the operating
    // system's keyring stays out of it.
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStoreForTesting scope(store);
    EXPECT_EQ(open_provider_oauth_cipher(0).error(), "Encrypted OAuth storage requires a valid account owner.");
    // The expected text is layered: the storage wording comes first, then the cipher's, then the
    // "no bus" given here.
    store->inject_failure(platform::CredentialOperation::load,
                          {platform::CredentialErrorKind::store_unavailable, "no bus"});
    EXPECT_EQ(open_provider_oauth_cipher(3).error(),
              "Unable to unlock encrypted OAuth storage because its OS-protected encryption key is unavailable: "
              "field cipher keyring unavailable: no bus");
}

}  // namespace
}  // namespace orvel
