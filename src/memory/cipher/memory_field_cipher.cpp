/*
 * Gets a field encryption key from the credential store or creates it there, then uses it to seal
 * and open values and to derive opaque ones. A cipher holds the key and an id computed from it;
 * each envelope records that id, and opening compares the two before decrypting. The binding is
 * not stored in the envelope, so the caller must supply the same binding to open a value as was
 * used to seal it. Failures come back as fixed or prefixed messages, without key bytes or
 * plaintext added here.
 */
#include "memory/cipher/memory_field_cipher.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base64url.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/credential_store.h"

namespace orvel {

namespace {

using platform::CredentialErrorKind;

constexpr std::size_t kKeyIdHashDigits = 24;

// Used for failed loads only; a failed write gets its own text at the point of storing.
std::string keyring_error_text(const platform::CredentialError& error) {
    switch (error.kind) {
    case CredentialErrorKind::store_unavailable: return "field cipher keyring unavailable: " + error.message;
    case CredentialErrorKind::entry_invalid: return "field cipher keyring entry failed: " + error.message;
    default: return "field cipher keyring read failed: " + error.message;
    }
}

Result<MemoryFieldCipher> cipher_from_key(std::span<const std::uint8_t> key_bytes, std::string_view key_id_namespace) {
    // The length is checked before the copy because the destination is a fixed-size array.
    if (key_bytes.size() != 32) return fail("memory field cipher key length is invalid");
    MemoryFieldCipher cipher;
    std::copy(key_bytes.begin(), key_bytes.end(), cipher.key.begin());
    // The id depends on the namespace and the key bytes alone, so loading the same key again gives
    // the same id and older envelopes still match.
    cipher.key_id = std::string(key_id_namespace) + "." + sha256_hex(key_bytes).substr(0, kKeyIdHashDigits);
    if (trim_unicode_whitespace(cipher.key_id).empty()) return fail("memory field cipher keyId is required");
    return cipher;
}

// Two first uses of one key in this process must not each store a key of their
// own: values sealed under the overwritten one could never be opened again.
std::mutex& key_creation_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string memory_field_binding_json(const MemoryFieldBinding& binding) {
    // nlohmann::json keeps object keys in ascending byte order.
    nlohmann::json value = nlohmann::json::object();
    value["eventId"] = binding.event_id;
    // The names keep the order the caller gave. Sealing with ["a","b"] and opening with ["b","a"]
    // gives different associated data, and authentication fails.
    value["fieldNames"] = binding.field_names;
    value["memoryId"] = binding.memory_id;
    value["revision"] = binding.revision;
    return to_compact_json(value);
}

Result<MemoryFieldCipher> get_or_create_field_cipher_key(std::string_view service, std::string_view account,
                                                         std::string_view key_id_namespace) {
    // Trimming comes first so that "x" and " x " reach the same entry, and so that whitespace
    // alone is refused as empty.
    service = trim_unicode_whitespace(service);
    account = trim_unicode_whitespace(account);
    key_id_namespace = trim_unicode_whitespace(key_id_namespace);
    if (service.empty()) return fail("field cipher keyring service is required");
    if (account.empty()) return fail("field cipher keyring account is required");
    if (key_id_namespace.empty()) return fail("field cipher key id namespace is required");

    auto store = platform::credential_store();
    // Held from the load to the return, so a second caller waits and then finds the key the first
    // one stored. One mutex serves every service and account.
    std::lock_guard lock(key_creation_mutex());
    // There are three outcomes: an error, no entry, or a secret. Only the second may lead to a new
    // key; creating one after a read error could overwrite a key that still exists.
    auto stored = store->load_if_present(service, account);
    if (!stored) return fail(keyring_error_text(stored.error()));
    if (*stored) {
        // An empty secret is a stored key of the wrong length, never a missing
        // one: replacing it would strand whatever it sealed.
        auto key = base64url_decode(**stored);
        // Wiped before the decoding result is checked, so the error return leaves no encoded copy
        // behind either.
        cleanse_secret_bytes((*stored)->data(), (*stored)->size());
        if (!key) return fail("memory field cipher key encoding is invalid");
        // The result is kept in a local so that the decoded bytes are wiped whether or not the key
        // was accepted.
        auto cipher = cipher_from_key(*key, key_id_namespace);
        cleanse_secret_bytes(key->data(), key->size());
        return cipher;
    }
    // Only the returned cipher keeps the key: every other copy is wiped on the way out.
    aes256gcm::Key key{};
    fill_random(key);
    std::string encoded = base64url_encode(key);
    auto written = store->store(service, account, encoded);
    cleanse_secret_bytes(encoded.data(), encoded.size());
    // A failed write returns no cipher, so nothing gets sealed under a key that would be lost when
    // the process ends.
    if (!written) return fail("field cipher keyring write failed: " + written.error().message);
    return cipher_from_key(key, key_id_namespace);
}

// Each scope has its own entry under one shared service name: " account.7 " is trimmed and uses
// the entry "memory-fields-account.7".
Result<MemoryFieldCipher> open_memory_field_cipher(std::string_view account_scope) {
    const auto scope = trim_unicode_whitespace(account_scope);
    if (scope.empty()) return fail("memory field cipher account scope is required");
    return get_or_create_field_cipher_key("ORVEL_OS_MEMORY_FIELD_CIPHER", "memory-fields-" + std::string(scope),
                                          "key.memory.fields");
}

Result<std::string> derive_memory_opaque_value(const MemoryFieldCipher& cipher, std::string_view purpose) {
    const auto trimmed = trim_unicode_whitespace(purpose);
    if (trimmed.empty()) return fail("memory field cipher binding purpose is required");
    // The fixed first line keeps this use of the key apart from HMACs over other kinds of message.
    // Changing it, or the key, changes every derived value.
    const std::string message = "orvel.memory.opaque-value.v1\n" + std::string(trimmed);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> tag{};
    unsigned int tag_length = 0;
    if (!HMAC(EVP_sha256(), cipher.key.data(), static_cast<int>(cipher.key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(), &tag_length))
        return fail("memory field cipher opaque value failed");
    // The buffer has room for the largest digest OpenSSL supports, but SHA-256 fills 32 bytes;
    // tag_length keeps the unused rest out of the hash.
    return sha256_hex(std::span<const std::uint8_t>(tag.data(), tag_length));
}

// A random nonce is drawn for each call, so sealing the same text twice gives different envelopes.
// Comparing envelopes therefore does not show whether their plaintexts are equal.
Result<MemoryCipherEnvelope> seal_memory_cipher_envelope(const MemoryFieldCipher& cipher,
                                                         const MemoryFieldBinding& binding,
                                                         std::span<const std::uint8_t> plaintext) {
    const auto aad = memory_field_binding_json(binding);
    auto sealed = aes256gcm::seal_with_random_nonce(cipher.key, plaintext, as_bytes_view(aad));
    if (!sealed) return fail("memory field encryption failed");
    MemoryCipherEnvelope envelope;
    envelope.algorithm = std::string(kMemoryCipherAlgorithm);
    envelope.key_id = cipher.key_id;
    envelope.nonce = base64url_encode(sealed->nonce);
    envelope.ciphertext = base64url_encode(sealed->ciphertext_and_tag);
    // The hash covers the raw ciphertext with its tag, not the base64url text, and opening
    // computes it over the same bytes.
    envelope.ciphertext_hash = sha256_hex(sealed->ciphertext_and_tag);
    return envelope;
}

Result<MemoryCipherEnvelope> seal_memory_cipher_envelope(const MemoryFieldCipher& cipher,
                                                         const MemoryFieldBinding& binding,
                                                         std::string_view plaintext) {
    // The bytes go in unchecked, but open_memory_cipher_envelope returns only valid UTF-8, so text
    // meant to be read back must already be that.
    return seal_memory_cipher_envelope(cipher, binding, as_bytes_view(plaintext));
}

Result<std::string> open_memory_cipher_envelope(const MemoryFieldCipher& cipher, const MemoryFieldBinding& binding,
                                                const MemoryCipherEnvelope& envelope) {
    // Comparing ids first reports a value sealed under another key as such, and not as a failed
    // authentication.
    if (envelope.algorithm != kMemoryCipherAlgorithm || envelope.key_id != cipher.key_id)
        return fail("memory sealed fields do not match the active cipher key");
    auto nonce_bytes = base64url_decode(envelope.nonce);
    if (!nonce_bytes) return fail("memory sealed nonce is invalid");
    // The copy below writes into a fixed-size nonce, so a decoded value of any other length has to
    // stop here.
    if (nonce_bytes->size() != aes256gcm::Nonce{}.size()) return fail("memory sealed nonce length is invalid");
    auto ciphertext = base64url_decode(envelope.ciphertext);
    if (!ciphertext) return fail("memory sealed ciphertext is invalid");
    // Finds damaged bytes before decryption and gives them their own message. The hash uses no
    // key, so proof of origin still rests on the tag checked by open.
    if (sha256_hex(*ciphertext) != envelope.ciphertext_hash) return fail("memory sealed ciphertext hash mismatch");
    aes256gcm::Nonce nonce;
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    // The associated data is rebuilt from the caller's binding. A value sealed at revision 3 does
    // not open with revision 4, even under the right key.
    const auto aad = memory_field_binding_json(binding);
    auto opened = aes256gcm::open(cipher.key, nonce, *ciphertext, as_bytes_view(aad));
    if (!opened) return fail("memory field decryption failed authentication");
    std::string text(opened->begin(), opened->end());
    if (!is_valid_utf8(text)) return fail("memory decrypted fields are not UTF-8");
    return text;
}

}  // namespace orvel
