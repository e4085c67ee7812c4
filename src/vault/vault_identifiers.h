#pragma once
// Identifiers and locators the vault makes, the provider recognised from a pasted
// key, the salted digest that fingerprints a secret inside one verification, and
// the identifier checks for legacy and synchronised ids.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/sha256.h"
#include "vault/vault_vocabulary.h"

namespace orvel {

std::string new_vault_entry_id();          // "vault.entry." + 32 hex
std::string new_vault_secret_ref();        // "vault.secret." + 32 hex
std::string new_vault_receipt_id();        // "vault.receipt." + 32 hex
std::string new_vault_agent_key_id();      // "vault.agent.key." + 32 hex
std::string new_vault_agent_receipt_id();  // "vault.agent.receipt." + 32 hex
std::string new_vault_agent_secret_ref();  // "vault.agent.secret." + 32 hex
std::string new_vault_device_id();         // "orvel.desktop." + 32 hex

Status validate_vault_legacy_id(std::string_view text);
Status validate_vault_sync_entry_id(std::string_view text);

// The provider a key's published prefix names; "vault_provider_auto_detection_failed_choose_provider" otherwise.
Result<VaultProviderDescriptor> detect_vault_provider_from_key(std::string_view key);

struct SaltedSecretDigest {
    std::array<std::uint8_t, 32> salt{};
    Sha256Digest digest{};
};

SaltedSecretDigest new_salted_secret_digest(std::string_view secret);
Sha256Digest salted_secret_digest(std::string_view secret, const std::array<std::uint8_t, 32>& salt);

// "request.vault.<kind>." + the first 24 hex digits of sha256(kind + ":" + event id).
std::string vault_continuity_request_id(std::string_view kind, std::string_view event_id);

}  // namespace orvel
