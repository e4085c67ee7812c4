/*
 * Builds the JSON documents that describe the protection of sensitive fields, and reduces error
 * text to a code fit for storing. Only the metadata document reads the database, listing the key
 * rows with the keyring account replaced by its hash; the others come from constants or from the
 * caller's verification result. No state is shared between the functions, but the recovery
 * document refers by name to a member of the metadata document's key entries.
 */
#include "ombrel/crypto/continuity_protection_documents.h"

#include <algorithm>

#include "core/sha256.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

namespace {

// The trailing dot is part of the check: without it, a code whose first part merely begins with
// the same letters would pass.
constexpr std::string_view kCodePrefix = "continuity_crypto.";

}  // namespace

Result<nlohmann::json> build_sensitive_field_metadata(db::Connection& connection) {
    nlohmann::json document{
        {"format", "orvel-sensitive-field-metadata.v1"},
        {"containsKeyMaterial", false},
        {"containsKeyringAccountIdentifiers", false},
        {"ciphertextFormat", "orvel-field:v3"},
        {"algorithm", "AES-256-GCM"},
        {"aadBindings",
         nlohmann::json::array({"accountRef", "scope", "recordId", "domain", "revision", "deviceId", "field"})},
        {"keys", nlohmann::json::array()},
    };
    // A store without the key table is not an error; its document keeps the empty key list.
    if (!TRY(continuity_table_exists(connection, "ombrel_continuity_crypto_keys"))) return document;
    // Ordering by key_id as well gives keys created at the same moment a fixed order, so unchanged
    // rows give the same document each time.
    auto keys = connection.query_all(
        "SELECT key_id, keyring_service, keyring_account, algorithm, status, created_at, retired_at "
        "FROM ombrel_continuity_crypto_keys ORDER BY created_at, key_id",
        [](const db::Statement& row) -> Result<nlohmann::json> {
            // Columns 0 to 5 must hold a value. Column 6, retired_at, is left out of the loop
            // because NULL there is legal and becomes a JSON null.
            for (int column = 0; column < 6; ++column)
                if (row.is_null(column)) return continuity_crypto_failure(kContinuityStorageUnavailable);
            return nlohmann::json{
                {"keyId", row.column_text(0)},
                {"keyringService", row.column_text(1)},
                {"keyringAccountFingerprintSha256", sha256_hex(row.column_text(2))},
                {"algorithm", row.column_text(3)},
                {"status", row.column_text(4)},
                {"createdAt", row.column_text(5)},
                {"retiredAt", row.is_null(6) ? nlohmann::json(nullptr) : nlohmann::json(row.column_text(6))},
            };
        });
    if (!keys) return storage_unavailable_from_sql_error(keys.error());
    for (auto& key : *keys) document["keys"].push_back(std::move(key));
    return document;
}

// matchCredentialBy holds the name of a member written by build_sensitive_field_metadata for each
// key. Rename the two together, or a reader can no longer match a keyring entry to its key row.
nlohmann::json build_continuity_recovery_document() {
    return nlohmann::json{
        {"format", "orvel-continuity-recovery.v1"},
        {"failClosed", true},
        {"keyMaterialExported", false},
        {"keyLossDiagnosticCode", "continuity_crypto.key_missing"},
        {"repair",
         {{"mode", "resume-v7"},
          {"requiresMatchingOsKeyringEntry", true},
          {"retrySupported", true},
          {"destructiveResetSupported", false}}},
        {"restore",
         {{"requiredArtifacts", nlohmann::json::array({"continuityDatabase", "matchingOsKeyringEntry"})},
          {"matchCredentialBy", "keyringAccountFingerprintSha256"},
          {"mustUseMatchingBackupSet", true}}},
    };
}

nlohmann::json continuity_crypto_verification_to_json(const ContinuityCryptoVerification& verification) {
    return nlohmann::json{
        {"activeKeyId", verification.active_key_id},
        {"protectedFieldCount", verification.protected_field_count},
        {"plaintextFieldCount", verification.plaintext_field_count},
        {"checkedAt", verification.checked_at},
    };
}

std::string sanitize_continuity_crypto_diagnostic_code(std::string_view error) {
    // Without a colon, find gives npos and the whole text is taken as the code. So
    // "continuity_crypto.key_missing: no entry" is cut to "continuity_crypto.key_missing", while
    // "disk full" stays whole and fails the prefix check below.
    const std::string_view code = error.substr(0, error.find(':'));
    // Letters and digits are compared as ASCII ranges, so the result does not depend on the
    // locale. A space or hyphen rejects the code as a whole; it is not trimmed to its valid part.
    const bool well_formed = code.starts_with(kCodePrefix) && std::ranges::all_of(code, [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                        c == '_' || c == '.';
                             });
    if (well_formed) return std::string(code);
    return "continuity_crypto.storage_unavailable";
}

}  // namespace orvel
