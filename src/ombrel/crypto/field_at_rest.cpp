#include "ombrel/crypto/field_at_rest.h"

#include "account/account_reference.h"
#include "core/base64url.h"
#include "core/text.h"
#include "ombrel/crypto/protected_envelope.h"

namespace orvel {

namespace {

constexpr std::string_view kAssociatedDataLabel = "vaskerune.orvel.field-at-rest.v3";

std::string associated_data(const FieldAtRestPurpose& purpose) {
    std::string aad(kAssociatedDataLabel);
    for (const std::string& part : {purpose.account_ref.value_or(""), purpose.scope, purpose.record_id, purpose.domain,
                                    purpose.revision ? std::to_string(*purpose.revision) : std::string(),
                                    purpose.device_id.value_or(""), purpose.field}) {
        aad.push_back('\0');
        aad += part;
    }
    return aad;
}

bool purpose_is_complete(const FieldAtRestPurpose& purpose) {
    return purpose.revision && purpose.account_ref && purpose.device_id &&
           parse_account_authority_ref(*purpose.account_ref).has_value();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unexpected<std::string> authentication_failed() { return fail(std::string(kFieldAtRestAuthenticationFailed)); }

}  // namespace

Result<std::string> seal_field_at_rest(db::Connection& connection, ContinuityDataKeyStore& keys,
                                       const FieldAtRestPurpose& purpose, std::string_view plaintext) {
    if (!purpose_is_complete(purpose)) return authentication_failed();
    auto key = keys.active_key(connection);
    if (!key) return authentication_failed();
    const std::string aad = associated_data(purpose);
    auto box = aes256gcm::seal_with_random_nonce(key->key, bytes_of(plaintext), bytes_of(aad));
    if (!box) return authentication_failed();
    ProtectedEnvelope envelope;
    envelope.version = 3;
    envelope.account_ref = *purpose.account_ref;
    envelope.scope = purpose.scope;
    envelope.key_id = key->key_id;
    envelope.nonce = base64url_encode(box->nonce);
    envelope.ciphertext = base64url_encode(box->ciphertext_and_tag);
    envelope.record_id = purpose.record_id;
    envelope.domain = purpose.domain;
    envelope.revision = *purpose.revision;
    envelope.device_id = *purpose.device_id;
    envelope.field = purpose.field;
    return write_protected_envelope_text(envelope);
}

Result<std::string> open_protected_continuity_field(ContinuityDataKeyStore& keys, db::Connection& connection,
                                                    const FieldAtRestPurpose& purpose, std::string_view stored) {
    // Only this installation's own form opens; the older versions are not written here.
    const auto envelope = read_protected_envelope_text(stored);
    if (!envelope || envelope->version != 3) return authentication_failed();
    // The envelope must name exactly the purpose it is opened for.
    if (envelope->account_ref != purpose.account_ref || envelope->scope != purpose.scope ||
        envelope->record_id != purpose.record_id || envelope->domain != purpose.domain ||
        envelope->field != purpose.field)
        return authentication_failed();
    if (purpose.device_id && envelope->device_id != *purpose.device_id) return authentication_failed();
    if (purpose.revision && envelope->revision != *purpose.revision) return authentication_failed();
    auto nonce_bytes = base64url_decode(envelope->nonce);
    auto ciphertext = base64url_decode(envelope->ciphertext);
    if (!nonce_bytes || nonce_bytes->size() != 12 || !ciphertext) return authentication_failed();
    auto key = keys.key(connection, envelope->key_id);
    if (!key) return authentication_failed();
    aes256gcm::Nonce nonce{};
    std::ranges::copy(*nonce_bytes, nonce.begin());
    const std::string aad = associated_data(purpose);
    auto plaintext = aes256gcm::open(key->key, nonce, *ciphertext, bytes_of(aad));
    if (!plaintext) return authentication_failed();
    std::string result(plaintext->begin(), plaintext->end());
    if (!is_valid_utf8(result)) return authentication_failed();
    return result;
}

Result<std::string> upgrade_field_at_rest_envelope(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                   const FieldAtRestPurpose& purpose, std::string_view stored) {
    if (!purpose.account_ref || !parse_account_authority_ref(*purpose.account_ref)) return authentication_failed();
    TRY(open_protected_continuity_field(keys, connection, purpose, stored));
    return std::string(stored);
}

}  // namespace orvel
