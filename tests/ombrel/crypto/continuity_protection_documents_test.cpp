/*
 * Checks the JSON documents that describe the continuity keys and recovery, and the reduction of
 * an error text to a diagnostic code. The metadata tests write key rows with plain SQL on the
 * fixture's connection and build the document from that same connection, so the rows are its whole
 * varying input. The remaining tests need no database. Documents are compared as compact text
 * where the order of members matters, and by member where single values do.
 */
#include "ombrel/crypto/continuity_protection_documents.h"

#include <gtest/gtest.h>

#include "continuity_crypto_fixture.h"
#include "core/json.h"
#include "core/sha256.h"

namespace orvel {
namespace {

using testing::ContinuityCryptoTest;

using ContinuityProtectionDocuments = ContinuityCryptoTest;

// The rows go in as b, a, 0 and must come out as 0, a, b, so neither the insertion order nor the
// status decides the place of a key.
TEST_F(ContinuityProtectionDocuments, MetadataListsKeysByFingerprintOnly) {
    ASSERT_TRUE(connection_.execute(
        "INSERT INTO ombrel_continuity_crypto_keys VALUES ('dek.continuity.b', 'com.vaskerune.orvelos.continuity-data', "
        "'continuity-data-b', 'AES-256-GCM', 'active', '2026-03-01T08:15:30Z', NULL);"
        "INSERT INTO ombrel_continuity_crypto_keys VALUES ('dek.continuity.a', 'com.vaskerune.orvelos.continuity-data', "
        "'continuity-data-a', 'AES-256-GCM', 'retired', '2026-03-01T08:15:30Z', '2026-03-02T00:00:00Z');"
        "INSERT INTO ombrel_continuity_crypto_keys VALUES ('dek.continuity.0', 'com.vaskerune.orvelos.continuity-data', "
        "'continuity-data-0', 'AES-256-GCM', 'decrypt_only', '2026-02-01T00:00:00Z', NULL);"));
    auto document = build_sensitive_field_metadata(connection_);
    ASSERT_TRUE(document) << document.error();
    const std::string text = to_compact_json(*document);
    // Covers all the text ahead of the first key entry, so a renamed, added or reordered member
    // there fails even when the values are right.
    EXPECT_TRUE(text.starts_with(
        R"({"aadBindings":["accountRef","scope","recordId","domain","revision","deviceId","field"],)"
        R"("algorithm":"AES-256-GCM","ciphertextFormat":"orvel-field:v3","containsKeyMaterial":false,)"
        R"("containsKeyringAccountIdentifiers":false,"format":"orvel-sensitive-field-metadata.v1","keys":[)"))
        << text;
    const auto& keys = document->at("keys");
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].at("keyId"), "dek.continuity.0");
    EXPECT_EQ(keys[1].at("keyId"), "dek.continuity.a");
    EXPECT_EQ(keys[2].at("keyId"), "dek.continuity.b");
    EXPECT_EQ(keys[1].at("retiredAt"), "2026-03-02T00:00:00Z");
    EXPECT_TRUE(keys[2].at("retiredAt").is_null());
    EXPECT_EQ(keys[2].at("keyringAccountFingerprintSha256"), sha256_hex(std::string_view("continuity-data-b")));
    EXPECT_NE(keys[1].at("keyringAccountFingerprintSha256"), keys[2].at("keyringAccountFingerprintSha256"));
    // The search runs over the whole text, so an account name that slips into any member fails.
    // The final hyphen matters: the service name ends in "continuity-data" without one, and only
    // the account names go on with "-a", "-b" or "-0".
    EXPECT_EQ(text.find("continuity-data-"), std::string::npos);

    // A store without the key table still yields a document, with an empty list of keys rather
    // than an error.
    ASSERT_TRUE(connection_.execute("DROP TABLE ombrel_continuity_crypto_keys"));
    auto empty = build_sensitive_field_metadata(connection_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->at("keys"), nlohmann::json::array());
}

TEST_F(ContinuityProtectionDocuments, AKeyRowWithANullIsAStorageFailure) {
    // The replacement table declares no constraints, which lets the NULL keyring_service in. The
    // NULL in retired_at is not the fault: the test above reads such a row and gets a JSON null.
    ASSERT_TRUE(connection_.execute(
        "CREATE TABLE broken (key_id TEXT, keyring_service TEXT, keyring_account TEXT, algorithm TEXT, status TEXT, "
        "created_at TEXT, retired_at TEXT); DROP TABLE ombrel_continuity_crypto_keys;"
        "ALTER TABLE broken RENAME TO ombrel_continuity_crypto_keys;"
        "INSERT INTO ombrel_continuity_crypto_keys VALUES ('k', NULL, 'a', 'AES-256-GCM', 'active', 't', NULL);"));
    auto document = build_sensitive_field_metadata(connection_);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), kContinuityStorageUnavailable);
}

TEST(ContinuityRecoveryDocument, IsTheFixedTextInNameOrder) {
    EXPECT_EQ(to_compact_json(build_continuity_recovery_document()),
              R"({"failClosed":true,"format":"orvel-continuity-recovery.v1",)"
              R"("keyLossDiagnosticCode":"continuity_crypto.key_missing","keyMaterialExported":false,)"
              R"("repair":{"destructiveResetSupported":false,"mode":"resume-v7",)"
              R"("requiresMatchingOsKeyringEntry":true,"retrySupported":true},)"
              R"("restore":{"matchCredentialBy":"keyringAccountFingerprintSha256",)"
              R"("mustUseMatchingBackupSet":true,"requiredArtifacts":["continuityDatabase","matchingOsKeyringEntry"]}})");
    // Counts of zero are written as numbers and not left out.
    EXPECT_EQ(to_compact_json(continuity_crypto_verification_to_json({"dek.continuity.a", 0, 0, "2026-03-01T08:15:30Z"})),
              R"({"activeKeyId":"dek.continuity.a","checkedAt":"2026-03-01T08:15:30Z",)"
              R"("plaintextFieldCount":0,"protectedFieldCount":0})");
}

// A code is kept when the text starts with "continuity_crypto." and what follows, up to a colon or
// the end, is lower-case letters and underscores. Anything else becomes the storage code, so free
// text from an error does not get through.
TEST(ContinuityDiagnosticCode, KeepsOnlyWellFormedCodes) {
    struct Case {
        std::string_view error;
        std::string_view code;
    };
    // "continuity_crypto.migration_vacuum_failed: free disk" is cut at the colon and keeps its
    // code. "continuity_crypto.key missing: x" has a space ahead of the colon, so the whole text
    // is replaced instead of being cut to a shorter code. The bare prefix passes as it is.
    const Case cases[] = {
        {kContinuityKeyMissing, "continuity_crypto.key_missing"},
        {"continuity_crypto.verification_failed", "continuity_crypto.verification_failed"},
        {"continuity_crypto.", "continuity_crypto."},
        {"continuity_crypto.migration_vacuum_failed: free disk", "continuity_crypto.migration_vacuum_failed"},
        {"Unable to open: disk I/O error", "continuity_crypto.storage_unavailable"},
        {"continuity_crypto.key missing: x", "continuity_crypto.storage_unavailable"},
        {"continuity_crypt", "continuity_crypto.storage_unavailable"},
        {"CONTINUITY_CRYPTO.KEY_MISSING", "continuity_crypto.storage_unavailable"},
        {"continuity_crypto.key-missing", "continuity_crypto.storage_unavailable"},
        {"", "continuity_crypto.storage_unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_continuity_crypto_diagnostic_code(c.error), c.code) << c.error;
}

}  // namespace
}  // namespace orvel
