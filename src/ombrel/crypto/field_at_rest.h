#pragma once
// Protected continuity fields at rest: a value sealed with AES-256-GCM under the
// continuity data key and bound to its purpose (account, scope, record, domain,
// revision, device and field), written as "orvel-field:v3:" and the base64url
// of a compact JSON envelope.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"

namespace orvel {

inline constexpr std::string_view kFieldAtRestAuthenticationFailed =
    "continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not returned";

struct FieldAtRestPurpose {
    std::optional<std::int64_t> revision;
    std::string scope;
    std::string record_id;
    std::string domain;
    std::string field;
    std::optional<std::string> account_ref;
    std::optional<std::string> device_id;
};

// Seals with the active key (created when there is none) and a fresh nonce.
// The purpose needs a revision, a canonical account reference and a device id.
Result<std::string> seal_field_at_rest(db::Connection& connection, ContinuityDataKeyStore& keys,
                                       const FieldAtRestPurpose& purpose, std::string_view plaintext);

// The UTF-8 plaintext of a text sealed for exactly this purpose. Every failure
// is the authentication failure text, which holds no secret.
Result<std::string> open_protected_continuity_field(ContinuityDataKeyStore& keys, db::Connection& connection,
                                                    const FieldAtRestPurpose& purpose, std::string_view stored);

// A v3 text that authenticates under the purpose comes back unchanged. Older
// forms are not written by this installation and are refused.
Result<std::string> upgrade_field_at_rest_envelope(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                   const FieldAtRestPurpose& purpose, std::string_view stored);

}  // namespace orvel
