/*
 * Seals text fields with AES-256-GCM into envelopes and opens them again, with the envelope's
 * members as associated data so that none can be changed unnoticed. Version 3 envelopes also carry
 * the owning account; versions 1 and 2 do not, and go through the separate legacy functions.
 * Opening parses the envelope, compares it with the caller's binding, builds the associated data
 * from the envelope and only then loads the key and decrypts. Resealing for an account joins the
 * two paths: it opens a legacy text and seals it again as version 3.
 */
#include "ombrel/crypto/field_at_rest.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <initializer_list>

#include <openssl/crypto.h>

#include "account/account_reference.h"
#include "core/base64url.h"
#include "core/json.h"

namespace orvel {

namespace {


// False for a missing account as well as for one that does not parse, so callers may dereference
// the account once this has passed.
bool is_canonical_account(const std::optional<std::string>& account_ref) {
    return account_ref && parse_account_authority_ref(*account_ref).has_value();
}

// Members are joined with zero bytes, so a member holding one could make two
// bindings share their associated data.
bool holds_nul(std::initializer_list<std::string_view> members) {
    // For example, the members "a\0b", "c" and the members "a", "b\0c" would both join to a, zero,
    // b, zero, c.
    return std::ranges::any_of(members, [](std::string_view member) { return member.contains('\0'); });
}

// An unset account or device counts as empty here; whether it may be unset is for the caller to
// decide. The revision is not looked at, since its decimal digits cannot hold a zero byte.
bool binding_holds_nul(const ProtectedFieldBinding& binding) {
    return holds_nul({binding.account_ref.value_or(""), binding.scope, binding.record_id, binding.domain,
                      binding.device_id.value_or(""), binding.field});
}

// Replaces whatever the string held, so one buffer can be reused across many values.
void join_associated_data_into(std::string& aad, std::string_view label,
                               std::initializer_list<std::string_view> members) {
    // Each member costs one separator byte plus its length, even when it is empty. A 5-byte label
    // with the members "ab" and "" needs 5 + 3 + 1 = 9 bytes. The writing loop below must fill
    // exactly this many.
    std::size_t size = label.size();
    for (std::string_view member : members) size += 1 + member.size();
    // Written into the sized text at once: every value a proof opens builds one.
    aad.resize_and_overwrite(size, [&](char* to, std::size_t) {
        std::memcpy(to, label.data(), label.size());
        to += label.size();
        for (std::string_view member : members) {
            *to++ = '\0';
            // An empty view may hold a null pointer, which memcpy does not accept even for zero
            // bytes.
            if (!member.empty()) std::memcpy(to, member.data(), member.size());
            to += member.size();
        }
        return size;
    });
}

std::string join_associated_data(std::string_view label, std::initializer_list<std::string_view> members) {
    std::string aad;
    join_associated_data_into(aad, label, members);
    return aad;
}

// Dereferences the revision and the device id, so callers must have checked that both are set. The
// key id, nonce and ciphertext stay empty until the sealing is done.
ProtectedEnvelope envelope_for(const ProtectedFieldBinding& binding, std::int64_t version) {
    ProtectedEnvelope envelope;
    envelope.version = version;
    // Legacy envelopes carry no account, and the legacy opener refuses one that does.
    envelope.account_ref = version == 3 ? binding.account_ref : std::nullopt;
    envelope.scope = binding.scope;
    envelope.record_id = binding.record_id;
    envelope.domain = binding.domain;
    envelope.revision = *binding.revision;
    envelope.device_id = *binding.device_id;
    envelope.field = binding.field;
    return envelope;
}

// Seals under the active key as the given version; the binding is already checked.
Result<std::string> seal_as_version(db::Connection& connection, OsKeyringKeyStore& keys,
                                    const ProtectedFieldBinding& binding, std::int64_t version,
                                    std::string_view plaintext) {
    auto key = TRY(get_or_create_active_data_key(connection, keys));
    ProtectedEnvelope envelope = envelope_for(binding, version);
    auto aad = version == 3 ? field_at_rest_v3_associated_data(envelope)
                            : legacy_field_at_rest_associated_data(envelope, version);
    // An error in the associated data is carried into box instead of returned at once, so the key
    // is wiped on that path too.
    auto box = aad ? aes256gcm::seal_with_random_nonce(key.key, as_bytes_view(plaintext), as_bytes_view(*aad))
                   : Result<aes256gcm::SealedBox>(std::unexpected(aad.error()));
    OPENSSL_cleanse(key.key.data(), key.key.size());
    if (!box) return continuity_authentication_failed();
    // These three are filled in after sealing because they are not part of the associated data.
    // The ciphertext member holds the tag as well, so opening needs no separate field for it.
    envelope.key_id = key.key_id;
    envelope.nonce = base64url_encode(std::span<const std::uint8_t>(box->nonce));
    envelope.ciphertext = base64url_encode(std::span<const std::uint8_t>(box->ciphertext_and_tag));
    return write_protected_envelope_text(envelope);
}

// The members a binding fixes must match the envelope; a revision or device id
// it leaves out matches any.
bool envelope_matches(const ProtectedEnvelopeView& envelope, const ProtectedFieldBinding& binding) {
    // The account is not compared here; the version 3 opener does that itself before calling. A
    // binding without a revision accepts an envelope at revision 3 as well as one at revision 7.
    return envelope.record_id == binding.record_id && envelope.scope == binding.scope &&
           envelope.domain == binding.domain && envelope.field == binding.field &&
           (!binding.revision || envelope.revision == *binding.revision) &&
           (!binding.device_id || envelope.device_id == *binding.device_id);
}

// Decodes nonce and ciphertext, loads the named key (through the cache when
// there is one) and decrypts.
Result<std::string> decrypt_field_at_rest_payload(db::Connection& connection, OsKeyringKeyStore& keys,
                                                  const ProtectedEnvelope& envelope, std::string_view aad,
                                                  ContinuityDataKeyCache* cache = nullptr) {
    auto nonce_bytes = base64url_decode(envelope.nonce);
    auto ciphertext = base64url_decode(envelope.ciphertext);
    // The size is checked before the copy below, which would otherwise run past the fixed nonce
    // array or leave part of it zero. It also comes before the key load, so a malformed envelope
    // costs no key access.
    if (!nonce_bytes || nonce_bytes->size() != 12 || !ciphertext) return continuity_authentication_failed();
    auto key = TRY(cache ? cache->load(connection, keys, envelope.key_id) : load_data_key(connection, keys, envelope.key_id));
    aes256gcm::Nonce nonce{};
    std::ranges::copy(*nonce_bytes, nonce.begin());
    auto plaintext = aes256gcm::open(key.key, nonce, *ciphertext, as_bytes_view(aad));
    // Wiped before the result is looked at, so a failed decryption does not leave the key in this
    // frame.
    OPENSSL_cleanse(key.key.data(), key.key.size());
    if (!plaintext) return continuity_authentication_failed();
    std::string result(plaintext->begin(), plaintext->end());
    // Only the decryption buffer is wiped. The returned string still holds the plaintext and is
    // the caller's to wipe.
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    return result;
}

}  // namespace

// Looks at the prefix alone: a text that passes may still fail to parse or to open.
bool has_field_at_rest_prefix(std::string_view text) {
    return text.starts_with(kProtectedEnvelopeV3Prefix) || text.starts_with(kProtectedEnvelopeV2Prefix) ||
           text.starts_with(kProtectedEnvelopeV1Prefix);
}

Result<ProtectedEnvelope> parse_field_at_rest_text(std::string_view text) {
    auto envelope = read_protected_envelope_text(text);
    // Replaces the parser's own error, so a malformed envelope and a failed decryption look the
    // same to callers.
    if (!envelope) return continuity_authentication_failed();
    return envelope;
}

Status field_at_rest_v3_associated_data_into(const ProtectedEnvelopeView& envelope, std::string& aad) {
    const std::string_view account = envelope.account_ref.value_or("");
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
    // out of room here.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), envelope.revision).ptr;
    const std::string_view revision(digits, static_cast<std::size_t>(written - digits));
    // A view marked texts_are_plain skips the scan, so whoever sets that flag must already have
    // ruled out zero bytes in these members. On failure the caller's buffer is left unchanged.
    if (!envelope.texts_are_plain &&
        holds_nul({account, envelope.scope, envelope.record_id, envelope.domain, envelope.device_id, envelope.field}))
        return continuity_authentication_failed();
    // The label and the order of members are part of the stored format; changing either would stop
    // every version 3 text already sealed from opening.
    join_associated_data_into(aad, kFieldAtRestV3Label, {account, envelope.scope, envelope.record_id, envelope.domain,
                                                         revision, envelope.device_id, envelope.field});
    return {};
}

Result<std::string> field_at_rest_v3_associated_data(const ProtectedEnvelope& envelope) {
    std::string aad;
    TRY(field_at_rest_v3_associated_data_into(view_of(envelope), aad));
    return aad;
}

Result<std::string> legacy_field_at_rest_associated_data(const ProtectedEnvelope& envelope, std::int64_t version) {
    const std::string revision = std::to_string(envelope.revision);
    if (holds_nul({envelope.scope, envelope.record_id, envelope.domain, envelope.device_id, envelope.field}))
        return continuity_authentication_failed();
    // Version 2 joins the scope and version 1 does not. Both layouts must stay as they are for
    // stored texts to open, and a version other than these two is refused.
    if (version == 2)
        return join_associated_data(kFieldAtRestV2Label, {envelope.scope, envelope.record_id, envelope.domain, revision,
                                                          envelope.device_id, envelope.field});
    if (version == 1)
        return join_associated_data(kFieldAtRestV1Label,
                                    {envelope.record_id, envelope.domain, revision, envelope.device_id, envelope.field});
    return continuity_authentication_failed();
}

Result<std::string> seal_field_at_rest(db::Connection& connection, OsKeyringKeyStore& keys,
                                       const ProtectedFieldBinding& binding, std::string_view plaintext) {
    // A binding used for opening may leave these out, but sealing writes both into the envelope,
    // and envelope_for dereferences them unchecked.
    if (!binding.revision || !binding.device_id) return continuity_authentication_failed();
    // The account is checked before a key can be made for a seal that is refused anyway.
    if (!is_canonical_account(binding.account_ref) || binding_holds_nul(binding)) return continuity_authentication_failed();
    return seal_as_version(connection, keys, binding, 3, plaintext);
}

Result<std::string> open_field_at_rest(db::Connection& connection, OsKeyringKeyStore& keys,
                                       const ProtectedFieldBinding& binding, std::string_view text,
                                       ContinuityDataKeyCache* cache) {
    const auto envelope = TRY(parse_field_at_rest_text(text));
    // Matches the envelope to the binding before a key is loaded. Legacy envelopes are refused
    // here, so a caller that may meet one needs open_legacy_field_at_rest.
    const std::string aad = TRY(field_at_rest_v3_opening_aad(envelope, binding));
    return decrypt_field_at_rest_payload(connection, keys, envelope, aad, cache);
}

Status field_at_rest_v3_opening_aad_into(const ProtectedEnvelopeView& envelope, const ProtectedFieldBinding& binding,
                                         std::string& aad) {
    // The order of these checks matters: both accounts must be known to be present before the
    // comparison below dereferences them.
    if (envelope.version != 3 || !envelope.account_ref) return continuity_authentication_failed();
    if (!is_canonical_account(binding.account_ref) || binding_holds_nul(binding)) return continuity_authentication_failed();
    if (*envelope.account_ref != *binding.account_ref || !envelope_matches(envelope, binding))
        return continuity_authentication_failed();
    // Built from the envelope, so what the binding left out is still authenticated as stored.
    return field_at_rest_v3_associated_data_into(envelope, aad);
}

Result<std::string> field_at_rest_v3_opening_aad(const ProtectedEnvelope& envelope,
                                                 const ProtectedFieldBinding& binding) {
    std::string aad;
    TRY(field_at_rest_v3_opening_aad_into(view_of(envelope), binding, aad));
    return aad;
}

// Compares only the version and the owner, and takes the other members as the envelope states
// them. A successful decryption then shows that they are as sealed, not that they belong to the
// row at hand; that comparison is left to the caller.
Status field_at_rest_v3_own_binding_aad_into(const ProtectedEnvelopeView& envelope, std::string_view owner,
                                             std::string& aad) {
    if (envelope.version != 3 || !envelope.account_ref || *envelope.account_ref != owner)
        return continuity_authentication_failed();
    return field_at_rest_v3_associated_data_into(envelope, aad);
}

Result<std::string> seal_legacy_field_at_rest(db::Connection& connection, ContinuityDataKeyStore& keys,
                                              const ProtectedFieldBinding& binding, std::string_view plaintext) {
    // The version 2 format has no place for an account, so a binding that names one is refused
    // rather than sealed with the account dropped.
    if (binding.account_ref) return continuity_authentication_failed();
    if (!binding.revision || !binding.device_id || binding_holds_nul(binding)) return continuity_authentication_failed();
    return seal_as_version(connection, keys, binding, 2, plaintext);
}

Result<std::string> seal_legacy_field_unless_protected(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                       const ProtectedFieldBinding& binding, std::string_view text) {
    // Lets a pass run again over the same rows without sealing a value twice. A prefixed text is
    // returned unopened, so this says nothing about whether it can be decrypted.
    if (has_field_at_rest_prefix(text)) return std::string(text);
    return seal_legacy_field_at_rest(connection, keys, binding, text);
}

Result<std::string> open_legacy_field_at_rest(db::Connection& connection, ContinuityDataKeyStore& keys,
                                              const ProtectedFieldBinding& binding, std::string_view text) {
    if (binding.account_ref) return continuity_authentication_failed();
    const auto envelope = TRY(parse_field_at_rest_text(text));
    // Accepts both legacy versions; the envelope's own version then selects the layout of the
    // associated data. Zero bytes in the binding are refused as they are when sealing.
    if ((envelope.version != 1 && envelope.version != 2) || envelope.account_ref || binding_holds_nul(binding) ||
        !envelope_matches(view_of(envelope), binding))
        return continuity_authentication_failed();
    const std::string aad = TRY(legacy_field_at_rest_associated_data(envelope, envelope.version));
    return decrypt_field_at_rest_payload(connection, keys, envelope, aad);
}

Status verify_legacy_protected_json(db::Connection& connection, ContinuityDataKeyStore& keys,
                                    const ProtectedFieldBinding& binding, const std::optional<std::string>& text,
                                    ProtectedFieldCounts& counts) {
    // A missing value and an unsealed one both count as plaintext and are not errors; the caller
    // judges the totals.
    if (!text || !has_field_at_rest_prefix(*text)) {
        ++counts.plaintext_count;
        return {};
    }
    // An envelope that does not open ends the check with its error, and neither count changes.
    auto plaintext = TRY(open_legacy_field_at_rest(connection, keys, binding, *text));
    auto parsed = parse_json_strict(plaintext);
    // Wiped before the parse result is examined, so text that is not valid JSON is cleared as
    // well. The parsed value itself is not used.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!parsed) return verification_failed_from_json_error(parsed.error());
    ++counts.protected_count;
    return {};
}

Result<std::string> reseal_field_at_rest_for_account(db::Connection& connection, ContinuityDataKeyStore& keys,
                                                     const ProtectedFieldBinding& binding, std::string_view text) {
    if (!is_canonical_account(binding.account_ref)) return continuity_authentication_failed();
    const auto envelope = TRY(parse_field_at_rest_text(text));
    if (envelope.version == 3) {
        // The plaintext is discarded: this only proves that the text opens under this account and
        // binding. The stored text is then returned unchanged, so a repeated pass does not give
        // the row a new nonce.
        TRY(open_field_at_rest(connection, keys, binding, text));
        return std::string(text);
    }
    // Stricter than envelope_matches, which lets an unset revision or device match anything. Here
    // both must be set and equal, as the new envelope takes them from the binding.
    if (envelope.scope != binding.scope || envelope.record_id != binding.record_id ||
        envelope.domain != binding.domain || envelope.field != binding.field || !binding.revision ||
        envelope.revision != *binding.revision || !binding.device_id || envelope.device_id != *binding.device_id)
        return continuity_authentication_failed();
    // The legacy opener refuses a binding that names an account, so it gets a copy without one;
    // the original keeps the account for the new seal.
    ProtectedFieldBinding legacy = binding;
    legacy.account_ref.reset();
    auto plaintext = TRY(open_legacy_field_at_rest(connection, keys, legacy, text));
    // The result is kept rather than unwrapped with TRY, so the plaintext is wiped even when
    // sealing fails.
    auto resealed = seal_field_at_rest(connection, keys, binding, plaintext);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return resealed;
}

}  // namespace orvel
