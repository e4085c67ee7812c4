#pragma once
// Protected continuity fields at rest: a value sealed with AES-256-GCM under a
// continuity data key and bound to its row (account, scope, record, domain,
// revision, device and field), stored as a version prefix and the unpadded
// base64url of the compact envelope record. Version 3 is account-bound and the
// only one ordinary operations write; versions 2 and 1 are the account-free
// forms that only the crypto migrations read (and version 2 that its back-fill
// writes). Every failure is one of the continuity crypto error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/protected_envelope.h"

namespace orvel {

// What the caller says a value belongs to; the same binding seals and opens.
// An opener may leave out the revision or the device id: any stored one is then
// accepted (and still authenticated as stored).
struct ProtectedFieldBinding {
    std::optional<std::string> account_ref;
    std::string scope = "continuity";
    std::string record_id;
    std::string domain;
    std::optional<std::int64_t> revision;
    std::optional<std::string> device_id;
    std::string field;
};

inline constexpr std::string_view kFieldAtRestV3Label = "vaskerune.orvel.field-at-rest.v3";
inline constexpr std::string_view kFieldAtRestV2Label = "vaskerune.orvel.field-at-rest.v2";
inline constexpr std::string_view kFieldAtRestV1Label = "vaskerune.continuity.at-rest.v1";

// At least 15 bytes beginning "orvel-field:v3:" or "orvel-field:v2:", or at
// least 20 beginning "orvel-continuity:v1:"; bytes compared exactly.
bool has_field_at_rest_prefix(std::string_view text);

// The envelope of any version; authentication_failed for anything unreadable.
Result<ProtectedEnvelope> parse_field_at_rest_text(std::string_view text);

// The associated data: the version's label, then each bound member after one
// zero byte. The legacy builder takes versions 1 and 2 only.
Result<std::string> field_at_rest_v3_associated_data(const ProtectedEnvelope& envelope);
// The version 3 associated data into the caller's room, reused between values.
Status field_at_rest_v3_associated_data_into(const ProtectedEnvelopeView& envelope, std::string& aad);
Result<std::string> legacy_field_at_rest_associated_data(const ProtectedEnvelope& envelope, std::int64_t version);

// Version 3 under the active key (created when there is none) and a fresh
// nonce. The binding needs a canonical account reference, a revision and a
// device id; the account is checked before any key is made.
Result<std::string> seal_field_at_rest(db::Connection& connection, OsKeyringKeyStore& keys,
                                       const ProtectedFieldBinding& binding, std::string_view plaintext);

// What a version 3 open checks before it decrypts: the envelope is version 3,
// names an account, and matches the binding (whose account must be canonical);
// then its associated data. authentication_failed otherwise.
Result<std::string> field_at_rest_v3_opening_aad(const ProtectedEnvelope& envelope,
                                                 const ProtectedFieldBinding& binding);
Status field_at_rest_v3_opening_aad_into(const ProtectedEnvelopeView& envelope, const ProtectedFieldBinding& binding,
                                         std::string& aad);
// The same checks for the binding the envelope itself names, with the row's
// owner as its account; the caller has found the owner canonical.
Status field_at_rest_v3_own_binding_aad_into(const ProtectedEnvelopeView& envelope, std::string_view owner,
                                             std::string& aad);

// The plaintext bytes of a version 3 text sealed for this binding. With a
// cache, the key is looked up through it.
Result<std::string> open_field_at_rest(db::Connection& connection, OsKeyringKeyStore& keys,
                                       const ProtectedFieldBinding& binding, std::string_view text,
                                       ContinuityDataKeyCache* cache = nullptr);

// Version 2: the binding must carry no account.
Result<std::string> seal_legacy_field_at_rest(db::Connection& connection, ContinuityDataKeyStore& keys,
                                              const ProtectedFieldBinding& binding, std::string_view plaintext);

// A text that already has a field-at-rest prefix comes back unchanged;
// anything else is sealed as version 2.
Result<std::string> seal_legacy_field_unless_protected(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                       const ProtectedFieldBinding& binding, std::string_view text);

// The plaintext bytes of a version 1 or 2 text; the binding must carry no account.
Result<std::string> open_legacy_field_at_rest(db::Connection& connection, ContinuityDataKeyStore& keys,
                                              const ProtectedFieldBinding& binding, std::string_view text);

// The verification pass's counts.
struct ProtectedFieldCounts {
    std::int64_t protected_count = 0;
    std::int64_t plaintext_count = 0;
};

// NULL or a text without a prefix counts as plain; anything else must open as
// a legacy value to JSON and counts as protected.
Status verify_legacy_protected_json(db::Connection& connection, ContinuityDataKeyStore& keys,
                                    const ProtectedFieldBinding& binding, const std::optional<std::string>& text,
                                    ProtectedFieldCounts& counts);

// The single-value re-seal: a version 3 text that opens under the binding comes
// back unchanged; a version 1 or 2 text whose envelope names the binding's
// scope, record, domain, field, revision and device is opened and sealed again
// as version 3 under the binding (which must carry a canonical account).
Result<std::string> reseal_field_at_rest_for_account(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                     const ProtectedFieldBinding& binding, std::string_view text);

}  // namespace orvel
