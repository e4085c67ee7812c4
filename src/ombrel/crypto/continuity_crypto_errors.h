/*
 * Keeps the fixed failure texts of the field protection together with helpers that wrap them as
 * errors ready to return. The helpers all go through continuity_crypto_failure, and two of them
 * take a lower layer's message only to discard it. Each full text is a code, a colon and a
 * sentence, while the migration's step codes stand without a sentence.
 */
#pragma once
// The only texts the continuity field protection ever fails with. None carries
// a cause: a cause could hold plaintext, key material or a nonce.
#include <expected>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::string_view kContinuityAuthenticationFailed =
    "continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not returned";
inline constexpr std::string_view kContinuityStorageUnavailable =
    "continuity_crypto.storage_unavailable: protected field storage is unavailable; no secret values are included";
// Promises that no data was modified, so it fits only a failure that leaves no write behind.
inline constexpr std::string_view kContinuityKeyringUnavailable =
    "continuity_crypto.keyring_unavailable: OS keyring access failed; protected fields remain locked and no data was "
    "modified";
// Also returned when no active key is recorded at all, as in record_continuity_crypto_phase.
inline constexpr std::string_view kContinuityKeyMissing =
    "continuity_crypto.key_missing: the referenced data key is missing; restore the matching OS keyring entry before "
    "repair";
inline constexpr std::string_view kContinuityVerificationFailed =
    "continuity_crypto.verification_failed: protected storage verification failed; protected data remains locked and "
    "no secret values are included";
// What the start gate returns for a phase other than complete or repair_required, and when no
// phase is recorded.
inline constexpr std::string_view kContinuityMigrationIncomplete =
    "continuity_crypto.migration_incomplete: continuity encryption requires repair before protected data can be used";

// Codes the crypto migration records for its own steps; never returned alone.
inline constexpr std::string_view kMigrationStagingBeginFailed = "continuity_crypto.migration_staging_begin_failed";
inline constexpr std::string_view kMigrationCheckpointFailed = "continuity_crypto.migration_checkpoint_failed";
inline constexpr std::string_view kMigrationVacuumFailed = "continuity_crypto.migration_vacuum_failed";
inline constexpr std::string_view kMigrationFinalCheckpointFailed =
    "continuity_crypto.migration_final_checkpoint_failed";
inline constexpr std::string_view kMigrationCompletionBeginFailed =
    "continuity_crypto.migration_completion_begin_failed";
inline constexpr std::string_view kMigrationCompletionFailed = "continuity_crypto.migration_completion_failed";

// The constants are views, while the error must own its text, hence the copy. Being a bare
// std::unexpected, the result can be returned from functions with different value types.
inline std::unexpected<std::string> continuity_crypto_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

inline std::unexpected<std::string> continuity_authentication_failed() {
    return continuity_crypto_failure(kContinuityAuthenticationFailed);
}
inline std::unexpected<std::string> continuity_storage_unavailable() {
    return continuity_crypto_failure(kContinuityStorageUnavailable);
}
inline std::unexpected<std::string> continuity_keyring_unavailable() {
    return continuity_crypto_failure(kContinuityKeyringUnavailable);
}
inline std::unexpected<std::string> continuity_key_missing() { return continuity_crypto_failure(kContinuityKeyMissing); }
inline std::unexpected<std::string> continuity_verification_failed() {
    return continuity_crypto_failure(kContinuityVerificationFailed);
}

// A lower-level failure whose cause is dropped on the way out.
inline std::unexpected<std::string> storage_unavailable_from_sql_error(const std::string&) {
    // The parameter has no name and is not read, so nothing quoted in the SQL message can reach
    // the caller.
    return continuity_crypto_failure(kContinuityStorageUnavailable);
}
// JSON that cannot be parsed counts as failed verification, not as unavailable storage: the text
// was read, but what it says cannot be relied on.
inline std::unexpected<std::string> verification_failed_from_json_error(const std::string&) {
    return continuity_crypto_failure(kContinuityVerificationFailed);
}

}  // namespace orvel
