#pragma once
// The documents kept in the crypto migration's state row: how the sensitive
// fields are protected, how a lost key is repaired, what the last verification
// found, and the code stored for a failure. None holds key material, a keyring
// account (only its SHA-256 fingerprint) or a protected value.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

// The result of one protected-field verification pass.
struct ContinuityCryptoVerification {
    std::string active_key_id;
    std::int64_t protected_field_count = 0;
    std::int64_t plaintext_field_count = 0;
    std::string checked_at;
};

// "orvel-sensitive-field-metadata.v1" with one entry per key row (none when the
// key table does not exist).
Result<nlohmann::json> build_sensitive_field_metadata(db::Connection& connection);

// "orvel-continuity-recovery.v1", a constant.
nlohmann::json build_continuity_recovery_document();

nlohmann::json continuity_crypto_verification_to_json(const ContinuityCryptoVerification& verification);

// The text before the first ":" when it is a well-formed "continuity_crypto."
// code, else "continuity_crypto.storage_unavailable": a message is never stored.
std::string sanitize_continuity_crypto_diagnostic_code(std::string_view error);

}  // namespace orvel
